// The version 2 TypeScript SDK client (@modelcontextprotocol/client over its
// StdioClientTransport) against the built server. Modes:
//   auto      automatic negotiation, the probe on a sibling process, and a
//             handler for tool list changes, as hosts configure it
//   in-place  automatic negotiation probing on the session's own process
//   pin       the 2026-07-28 revision pinned, with a tools list-changed
//             subscription opened and closed
//   legacy    the client's default: the initialize handshake
// Each connects, checks the revision and identity, lists the tools and calls
// tools against the stand-in Outline.
//
// usage: node sdk_v2_test.mjs QUILLORY SAMPLES_DIR MODE
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import {
  checkCancellation,
  checkClientErrors,
  checkOutlineRequests,
  checkText,
  checkTools,
  formatLines,
  kCapabilities,
  kCollectionsText,
  kExistingDocumentID,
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

const kModern = '2026-07-28';
const kKnownRevisions = ['2026-07-28', '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'];
const kProtocolVersionKey = 'io.modelcontextprotocol/protocolVersion';
const kClientCapabilitiesKey = 'io.modelcontextprotocol/clientCapabilities';
const kServerInfoKey = 'io.modelcontextprotocol/serverInfo';

// A subclass probes on the connection itself instead of on a sibling.
class InPlaceStdioTransport extends StdioClientTransport {}

const { binary, samplesDir, rest } = scriptArguments();
const [mode] = rest;
const kModes = {
  auto: { transport: StdioClientTransport, negotiation: { mode: 'auto' }, era: 'modern', listChanged: true },
  'in-place': { transport: InPlaceStdioTransport, negotiation: { mode: 'auto' }, era: 'modern' },
  pin: { transport: StdioClientTransport, negotiation: { mode: { pin: kModern } }, era: 'modern' },
  legacy: { transport: StdioClientTransport, negotiation: undefined, era: 'legacy' },
};
if (!kModes[mode]) {
  console.error(`usage: node sdk_v2_test.mjs QUILLORY SAMPLES_DIR ${Object.keys(kModes).join('|')}`);
  process.exit(2);
}
const { transport: Transport, negotiation, era, listChanged } = kModes[mode];

await runScript(async ({ onCleanup, onFailureShow }) => {
  const expectedInfo = serverInfo(binary);
  const outline = await step('start the stand-in Outline', () => startStandInOutline(samplesDir));
  onCleanup(() => outline.close());

  const transport = new Transport({ command: binary, args: [], env: serverEnvironment(outline.url), stderr: 'pipe' });
  const serverLog = [];
  transport.stderr.on('data', (chunk) => serverLog.push(chunk));
  const exchange = recordExchange(transport);
  onFailureShow('exchange', () => formatLines(exchange.lines));
  onFailureShow('server log', () => Buffer.concat(serverLog).toString('utf8'));

  // The probe gets the same bound as every other step: a server that stays
  // silent on server/discover would be taken for a legacy one and fail the
  // era check below.
  const client = new Client(
    { name: 'quillory-interop', version: '2.0.0' },
    {
      capabilities: {},
      versionNegotiation: negotiation && { ...negotiation, probe: { timeoutMs: kStepTimeoutMs } },
      listChanged: listChanged ? { tools: { onChanged: () => {} } } : undefined,
    },
  );
  const clientErrors = [];
  client.onerror = (error) => clientErrors.push(String(error));
  onFailureShow('errors the client reported', () => clientErrors.join('\n'));
  onCleanup(async () => {
    const pid = transport.pid;
    await client.close();
    killIfRunning(pid);
  });

  await step('connect', () => client.connect(transport, { timeout: kStepTimeoutMs }), 2 * kStepTimeoutMs);
  assert.equal(client.getProtocolEra(), era, 'the protocol era the client settled on');
  assert.deepEqual(client.getServerCapabilities(), kCapabilities);
  assert.deepEqual(client.getServerVersion(), expectedInfo);

  if (era === 'legacy') {
    assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
    const init = exchange.replyTo('initialize');
    assert.deepEqual(Object.keys(init.reply.result), ['protocolVersion', 'capabilities', 'serverInfo']);
    await step('ping', () => client.ping({ timeout: kStepTimeoutMs }));
  } else {
    assert.equal(client.getNegotiatedProtocolVersion(), kModern);
    const discovered = client.getDiscoverResult();
    assert.ok(discovered, 'no server/discover result was kept');
    assert.deepEqual(discovered.supportedVersions, kKnownRevisions);
    assert.deepEqual(discovered.capabilities, kCapabilities);
    assert.equal(exchange.sentRequests().some((m) => m.method === 'initialize'), false, 'a modern connection sent initialize');
  }
  if (listChanged) {
    // On a modern connection the client opens a tools list-changed
    // subscription by itself; the server acknowledges it and holds it open.
    const listen = await step('see the client subscribe to tool list changes', () =>
      exchange.message('client', (m) => m.method === 'subscriptions/listen'),
    );
    const ack = await step('see the subscription acknowledged', () =>
      exchange.message('server', (m) => m.method === 'notifications/subscriptions/acknowledged'),
    );
    assert.deepEqual(ack.params, { _meta: { 'io.modelcontextprotocol/subscriptionId': listen.id }, notifications: { toolsListChanged: true } });
    assert.ok(client.autoOpenedSubscription, 'the client kept no subscription');
  }
  if (mode === 'in-place') {
    const discover = exchange.replyTo('server/discover');
    assert.equal(discover.request.params._meta[kProtocolVersionKey], kModern);
    const result = discover.reply.result;
    assert.deepEqual(Object.keys(result), ['_meta', 'resultType', 'ttlMs', 'cacheScope', 'supportedVersions', 'capabilities']);
    assert.deepEqual(result._meta, { [kServerInfoKey]: expectedInfo });
    assert.equal(result.resultType, 'complete');
    assert.equal(result.ttlMs, 0);
    assert.equal(result.cacheScope, 'private');
  }

  const listed = await step('list the tools', () => client.listTools(undefined, { timeout: kStepTimeoutMs }));
  checkTools(listed.tools);
  const list = exchange.replyTo('tools/list');
  if (era === 'modern') {
    assert.deepEqual(Object.keys(list.reply.result), ['_meta', 'resultType', 'ttlMs', 'cacheScope', 'tools']);
    assert.deepEqual(list.reply.result._meta, { [kServerInfoKey]: expectedInfo });
  } else {
    assert.deepEqual(Object.keys(list.reply.result), ['tools']);
  }

  const search = await step('call outline_search', () =>
    client.callTool({ name: 'outline_search', arguments: { query: 'payments' } }, { timeout: kStepTimeoutMs }),
  );
  checkText(search, kSearchText);
  assert.deepEqual(Object.keys(exchange.replyTo('tools/call').reply.result), era === 'modern' ? ['_meta', 'content', 'resultType'] : ['content']);

  const collections = await step('call outline_list_collections', () =>
    client.callTool({ name: 'outline_list_collections', arguments: {} }, { timeout: kStepTimeoutMs }),
  );
  checkText(collections, kCollectionsText);

  const document = await step('call outline_get_document', () =>
    client.callTool({ name: 'outline_get_document', arguments: { id: kExistingDocumentID } }, { timeout: kStepTimeoutMs }),
  );
  assert.equal(document.content.length, 1);
  assert.ok(document.content[0].text.startsWith('# Deployment Guide\n\n# Overview\n\nHow we deploy'), document.content[0].text);

  const missing = await step('call outline_search without a query', () =>
    client.callTool({ name: 'outline_search', arguments: {} }, { timeout: kStepTimeoutMs }),
  );
  assert.deepEqual(missing.content, [{ type: 'text', text: kQueryRequiredText }]);
  assert.equal(missing.isError, true);
  const failed = exchange.replyTo('tools/call').reply.result;
  assert.deepEqual(Object.keys(failed), era === 'modern' ? ['_meta', 'content', 'isError', 'resultType'] : ['content', 'isError']);

  await checkCancellation(outline, exchange, (signal) =>
    client.callTool({ name: 'outline_search', arguments: { query: kHeldQuery } }, { signal, timeout: kStepTimeoutMs }),
  );
  await step('call outline_list_collections after the cancellation', async () =>
    checkText(await client.callTool({ name: 'outline_list_collections', arguments: {} }, { timeout: kStepTimeoutMs }), kCollectionsText),
  );

  if (mode === 'pin') {
    // Only tools list-changed can be granted; the server holds the listen
    // request open until the client cancels it, and answers it then.
    const subscription = await step('listen for tool list changes', () =>
      client.listen({ toolsListChanged: true, promptsListChanged: true }, { timeout: kStepTimeoutMs }),
    );
    assert.deepEqual(subscription.honoredFilter, { toolsListChanged: true });
    await step('call outline_list_collections while listening', async () =>
      checkText(await client.callTool({ name: 'outline_list_collections', arguments: {} }, { timeout: kStepTimeoutMs }), kCollectionsText),
    );
    await step('close the subscription', () => subscription.close());
    assert.equal(await step('see the subscription end', () => subscription.closed), 'local');
    const listen = exchange.sentRequests().find((m) => m.method === 'subscriptions/listen');
    assert.ok(
      exchange.sentRequests().some((m) => m.method === 'notifications/cancelled' && m.params.requestId === listen.id),
      'the client sent no cancellation for its listen request',
    );
    const answer = await step('see the listen request answered', () => exchange.message('server', (m) => m.id === listen.id));
    assert.deepEqual(answer.result?._meta?.['io.modelcontextprotocol/subscriptionId'], listen.id, JSON.stringify(answer));
  }

  if (era === 'modern') {
    // Every request after discovery carries the per-request metadata.
    for (const request of exchange.sentRequests().filter((m) => m.id !== undefined)) {
      assert.equal(request.params?._meta?.[kProtocolVersionKey], kModern, `${request.method} without the revision in _meta`);
      assert.equal(typeof request.params._meta[kClientCapabilitiesKey], 'object', `${request.method} without client capabilities in _meta`);
    }
  }

  checkOutlineRequests(outline.requests, [
    ['POST', '/api/documents.search', '{"query":"payments"}'],
    ['POST', '/api/collections.list', '{}'],
    ['POST', '/api/documents.info', `{"id":"${kExistingDocumentID}"}`],
    ['POST', '/api/documents.search', JSON.stringify({ query: kHeldQuery })],
    ['POST', '/api/collections.list', '{}'],
    ...(mode === 'pin' ? [['POST', '/api/collections.list', '{}']] : []),
  ]);
  checkClientErrors(clientErrors, exchange);
});
