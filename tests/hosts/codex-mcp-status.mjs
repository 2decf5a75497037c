// Asks `codex app-server` on its standard streams for the status of its MCP
// servers, as Codex's own front ends do, and prints one line per server:
// its name, the name it announced and the tools Codex got from it, or the
// error Codex reports. Exits 1 when Codex does not answer in time.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const codex = spawn("codex", ["app-server"], { stdio: ["pipe", "pipe", "inherit"] });
const send = (message) => codex.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
const timer = setTimeout(() => {
  console.log("codex app-server gave no status in 30 s");
  codex.kill("SIGKILL");
  process.exit(1);
}, 30000);

createInterface({ input: codex.stdout }).on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.id === 1) {
    send({ method: "initialized" });
    send({ id: 2, method: "mcpServerStatus/list", params: {} });
  } else if (message.id === 2) {
    clearTimeout(timer);
    for (const server of message.result?.data ?? []) {
      const tools = Object.keys(server.tools ?? {}).sort();
      const announced = server.serverInfo?.name ?? "(no serverInfo)";
      const error = server.toolsError ? ` error: ${JSON.stringify(server.toolsError)}` : "";
      console.log(`${server.name}: ${announced}, ${tools.length} tools: ${tools.join(" ")}${error}`);
    }
    if (message.error) console.log(`error: ${JSON.stringify(message.error)}`);
    codex.stdin.end();
    codex.kill();
    process.exit(0);
  }
});
codex.on("exit", (code) => {
  console.log(`codex app-server exited (${code}) before answering`);
  process.exit(1);
});
send({ id: 1, method: "initialize", params: { clientInfo: { name: "quillory-test-hosts", version: "1" } } });
