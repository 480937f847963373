// Reads a multipart/form-data body the way a browser-grade server does (the Fetch standard's
// parser behind Response.formData(), from the undici package of the lock file: the parser that
// Node 20 carries, which Node 18's own undici predates) and prints its entries as one JSON line:
//   [{"name", "value"} | {"name", "filename", "type", "data_b64"}, ...]
// or {"error": message} when the body is refused.
// Usage: node formdata.mjs <body file> <boundary>
import { readFileSync } from 'node:fs';
import { Response } from 'undici';

const [body, boundary] = [readFileSync(process.argv[2]), process.argv[3]];
try {
  const form = await new Response(body, {
    headers: { 'content-type': `multipart/form-data; boundary=${boundary}` },
  }).formData();
  const entries = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === 'string') {
      entries.push({ name, value });
    } else {
      const data = Buffer.from(await value.arrayBuffer()).toString('base64');
      entries.push({ name, filename: value.name, type: value.type, data_b64: data });
    }
  }
  console.log(JSON.stringify(entries));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message) }));
}
