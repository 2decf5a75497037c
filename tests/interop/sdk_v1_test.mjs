// The version 1 TypeScript SDK client (Client over StdioClientTransport)
// against the built server, at one protocol revision: connect, check the
// revision and identity the server answered, list the tools, call two tools
// against the stand-in Outline and one with a missing argument.
//
// usage: node sdk_v1_test.mjs QUILLORY SAMPLES_DIR REVISION
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  checkCancellation,
  checkClientErrors,
  checkOutlineRequests,
  checkText,
  checkTools,
  formatLines,
  kCapabilities,
  kCollectionsText,
  kHeldQuery,
  kQueryRequiredText,
  kSearchText,
  kStepTimeoutMs,
  killIfRunning,
  recordExchange,
  runScript,
  scriptArguments,
  serverEnvironment,
  serverInfo,
  startStandInOutline,
  step,
} from './common.mjs';

const { binary, samplesDir, rest } = scriptArguments();
const [revision] = rest;
if (!revision) {
  console.error('usage: node sdk_v1_test.mjs QUILLORY SAMPLES_DIR REVISION');
  process.exit(2);
}

await runScript(async ({ onCleanup, onFailureShow }) => {
  const expectedInfo = serverInfo(binary);
  const outline = await step('start the stand-in Outline', () => startStandInOutline(samplesDir));
  onCleanup(() => outline.close());

  const transport = new StdioClientTransport({ command: binary, args: [], env: serverEnvironment(outline.url), stderr: 'pipe' });
  const serverLog = [];
  transport.stderr.on('data', (chunk) => serverLog.push(chunk));
  const exchange = recordExchange(transport);
  onFailureShow('exchange', () => formatLines(exchange.lines));
  onFailureShow('server log', () => Buffer.concat(serverLog).toString('utf8'));

  // This client always offers its newest revision in initialize; a host that
  // needs an older one rewrites the request at the transport, as here.
  const sendRecorded = transport.send;
  transport.send = (message, ...more) => {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: revision } };
    }
    return sendRecorded(message, ...more);
  };
  // The client hands the revision it accepted to the transport through this hook.
  let negotiated;
  transport.setProtocolVersion = (version) => (negotiated = version);

  const client = new Client({ name: 'quillory-interop', version: '1.0.0' }, { capabilities: {} });
  const clientErrors = [];
  client.onerror = (error) => clientErrors.push(String(error));
  onFailureShow('errors the client reported', () => clientErrors.join('\n'));
  onCleanup(async () => {
    const pid = transport.pid;
    await client.close();
    killIfRunning(pid);
  });

  await step('connect', () => client.connect(transport, { timeout: kStepTimeoutMs }));
  assert.equal(negotiated, revision, 'the revision the server answered');
  assert.deepEqual(client.getServerCapabilities(), kCapabilities);
  assert.deepEqual(client.getServerVersion(), expectedInfo);
  const init = exchange.replyTo('initialize');
  assert.equal(init.request.params.protocolVersion, revision);
  assert.deepEqual(Object.keys(init.reply.result), ['protocolVersion', 'capabilities', 'serverInfo']);
  assert.deepEqual(Object.keys(init.reply.result.serverInfo), ['name', 'version']);

  await step('ping', () => client.ping({ timeout: kStepTimeoutMs }));

  const listed = await step('list the tools', () => client.listTools(undefined, { timeout: kStepTimeoutMs }));
  checkTools(listed.tools);
  assert.equal(listed.nextCursor, undefined);
  assert.deepEqual(Object.keys(exchange.replyTo('tools/list').reply.result), ['tools']);

  const search = await step('call outline_search', () =>
    client.callTool({ name: 'outline_search', arguments: { query: 'payments' } }, undefined, { timeout: kStepTimeoutMs }),
  );
  checkText(search, kSearchText);

  const collections = await step('call outline_list_collections', () =>
    client.callTool({ name: 'outline_list_collections', arguments: {} }, undefined, { timeout: kStepTimeoutMs }),
  );
  checkText(collections, kCollectionsText);
  assert.deepEqual(Object.keys(exchange.replyTo('tools/call').reply.result), ['content']);

  const missing = await step('call outline_search without a query', () =>
    client.callTool({ name: 'outline_search', arguments: {} }, undefined, { timeout: kStepTimeoutMs }),
  );
  assert.deepEqual(missing.content, [{ type: 'text', text: kQueryRequiredText }]);
  assert.equal(missing.isError, true);

  await checkCancellation(outline, exchange, (signal) =>
    client.callTool({ name: 'outline_search', arguments: { query: kHeldQuery } }, undefined, { signal, timeout: kStepTimeoutMs }),
  );
  await step('call outline_list_collections after the cancellation', async () =>
    checkText(await client.callTool({ name: 'outline_list_collections', arguments: {} }, undefined, { timeout: kStepTimeoutMs }), kCollectionsText),
  );

  checkOutlineRequests(outline.requests, [
    ['POST', '/api/documents.search', '{"query":"payments"}'],
    ['POST', '/api/collections.list', '{}'],
    ['POST', '/api/documents.search', JSON.stringify({ query: kHeldQuery })],
    ['POST', '/api/collections.list', '{}'],
  ]);
  checkClientErrors(clientErrors, exchange);
});
