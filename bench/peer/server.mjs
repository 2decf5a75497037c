// Benchmark peer: the same four Outline tools as quillory, built the way most
// MCP servers are, on the official TypeScript SDK (McpServer over stdio).
// Texts and Outline requests match quillory's so both do the same work.
import http from "node:http";
import https from "node:https";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

// One keep-alive agent per scheme for the whole process, shared by every call.
const agents = {
  "http:": new http.Agent({ keepAlive: true }),
  "https:": new https.Agent({ keepAlive: true }),
};

class OutlineError extends Error {}

function newOutlineClient() {
  const url = process.env.OUTLINE_URL ?? "";
  const key = process.env.OUTLINE_API_KEY ?? "";
  if (url === "" || key === "") {
    throw new OutlineError("OUTLINE_URL y OUTLINE_API_KEY deben estar definidos");
  }
  return { BaseURL: url.replace(/\/+$/, ""), APIKey: key };
}

function sortedJSON(payload) {
  const out = {};
  for (const k of Object.keys(payload).sort()) out[k] = payload[k];
  return JSON.stringify(out);
}

function send(url, body, apiKey, signal) {
  return new Promise((resolve, reject) => {
    const mod = url.protocol === "https:" ? https : http;
    const req = mod.request(url, {
      method: "POST",
      agent: agents[url.protocol],
      signal,
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${apiKey}`,
        "Content-Length": Buffer.byteLength(body),
      },
    });
    req.on("error", (e) => reject(new OutlineError(`error ejecutando petición: ${e.message}`)));
    req.on("response", (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("error", (e) => reject(new OutlineError(`error leyendo respuesta: ${e.message}`)));
      res.on("aborted", () => reject(new OutlineError("error leyendo respuesta: aborted")));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.end(body);
  });
}

async function post(client, signal, path, payload) {
  let body;
  try {
    body = sortedJSON(payload);
  } catch (e) {
    throw new OutlineError(`error serializando payload: ${e.message}`);
  }
  let url;
  try {
    url = new URL(client.BaseURL + path);
  } catch (e) {
    throw new OutlineError(`error ejecutando petición: ${e.message}`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new OutlineError(`error ejecutando petición: unsupported protocol scheme "${url.protocol}"`);
  }
  const answer = await send(url, body, client.APIKey, signal);
  if (answer.status >= 200 && answer.status <= 299) {
    try {
      return JSON.parse(answer.body) ?? {};
    } catch (e) {
      throw new OutlineError(`error parseando respuesta: ${e.message}`);
    }
  }
  let message = answer.body;
  try {
    const parsed = JSON.parse(answer.body);
    if (parsed && typeof parsed.error === "string" && parsed.error !== "") message = parsed.error;
  } catch {
    // the whole body is reported below
  }
  throw new OutlineError(`API error ${answer.status}: ${message}`);
}

const text = (t) => ({ content: [{ type: "text", text: t }] });
const failure = (t) => ({ content: [{ type: "text", text: t }], isError: true });
const str = (v) => (typeof v === "string" ? v : "");

async function run(body) {
  try {
    return await body();
  } catch (e) {
    if (e instanceof OutlineError) return failure(e.message);
    throw e;
  }
}

const hints = { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true };

const server = new McpServer({ name: "quillory", version: "peer" }, { capabilities: { tools: { listChanged: true } } });

server.registerTool(
  "outline_list_collections",
  { description: "Lista todas las colecciones de Outline con su ID, nombre y descripción", annotations: hints },
  async (extra) =>
    run(async () => {
      const client = newOutlineClient();
      const answer = await post(client, extra.signal, "/api/collections.list", {});
      const data = Array.isArray(answer.data) ? answer.data : [];
      if (data.length === 0) return text("No se encontraron colecciones.");
      return text(data.map((c) => `- **${str(c?.name)}** (id: ${str(c?.id)}): ${str(c?.description)}`).join("\n"));
    }),
);

server.registerTool(
  "outline_search",
  {
    description: "Busca documentos en Outline por texto",
    inputSchema: { query: z.string().describe("Texto de búsqueda") },
    annotations: hints,
  },
  async (args, extra) =>
    run(async () => {
      const client = newOutlineClient();
      const query = str(args.query);
      if (query === "") return failure("El parámetro query es requerido.");
      const answer = await post(client, extra.signal, "/api/documents.search", { query });
      const data = Array.isArray(answer.data) ? answer.data : [];
      if (data.length === 0) return text("No se encontraron documentos para la búsqueda.");
      const lines = [];
      for (const hit of data) {
        const doc = hit?.document ?? {};
        lines.push(`- **${str(doc.title)}** (id: ${str(doc.id)}) ${str(doc.url)}`);
        if (str(hit?.context) !== "") lines.push(`  ${hit.context}`);
      }
      return text(lines.join("\n"));
    }),
);

server.registerTool(
  "outline_get_document",
  {
    description: "Obtiene el contenido de un documento de Outline por su ID",
    inputSchema: { id: z.string().describe("ID del documento") },
    annotations: hints,
  },
  async (args, extra) =>
    run(async () => {
      const client = newOutlineClient();
      const id = str(args.id);
      if (id === "") return failure("El parámetro id es requerido.");
      const answer = await post(client, extra.signal, "/api/documents.info", { id });
      const doc = answer.data ?? {};
      if (str(doc.id) === "") return failure("Documento no encontrado.");
      return text(`# ${str(doc.title)}\n\n${str(doc.text)}`);
    }),
);

server.registerTool(
  "outline_create_document",
  {
    description: "Crea un nuevo documento en Outline",
    inputSchema: {
      title: z.string().describe("Título del documento"),
      text: z.string().describe("Contenido del documento en Markdown"),
      collection_id: z.string().describe("ID de la colección destino"),
      publish: z.boolean().optional().describe("Publicar el documento (true por defecto). Si false, se crea como borrador"),
    },
    annotations: hints,
  },
  async (args, extra) =>
    run(async () => {
      const client = newOutlineClient();
      const title = str(args.title);
      const body = str(args.text);
      const collectionId = str(args.collection_id);
      if (title === "" || body === "" || collectionId === "") {
        return failure("Los parámetros title, text y collection_id son requeridos.");
      }
      const publish = typeof args.publish === "boolean" ? args.publish : true;
      const answer = await post(client, extra.signal, "/api/documents.create", { title, text: body, collectionId, publish });
      const doc = answer.data ?? {};
      return text(`Documento creado: **${str(doc.title)}** (id: ${str(doc.id)})`);
    }),
);

await server.connect(new StdioServerTransport());
