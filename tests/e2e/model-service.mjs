// An OpenAI-compatible streaming model service on 127.0.0.1 for the chat tests.
import http from 'node:http';

// Records every request ({ path, headers, body (parsed) }) and answers it with
// a stream of the `first` pieces at once and the `rest` only after release(),
// so a test can look at a reply while it is still open. Closed when the test ends.
// -> { origin, requests, release() }
export async function startModelService(t, { first, rest = [] }) {
  const requests = [];
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const part of req) body += part;
    requests.push({ path: req.url, headers: req.headers, body: JSON.parse(body || 'null') });
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const piece = (text) => res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
    for (const text of first) piece(text);
    if (rest.length) await released;
    for (const text of rest) piece(text);
    res.end('data: [DONE]\n\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { release(); server.closeAllConnections(); server.close(); });
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, release: () => release() };
}
