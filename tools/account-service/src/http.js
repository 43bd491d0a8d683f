'use strict';

// Small HTTP helpers: the error type every handler throws, JSON replies and a capped JSON body
// reader.

const MAX_BODY_BYTES = 64 * 1024;
// A body over the cap without a declared length is still read to its end (and thrown away) so
// that the client gets the 413 instead of a reset connection; past this much the connection is
// simply cut.
const MAX_DRAIN_BYTES = 16 * MAX_BODY_BYTES;

class ApiError extends Error {
  constructor(status, code, message, headers = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.headers = headers;
  }
}

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { ...headers, 'Cache-Control': 'no-store' });
  res.end();
}

function sendError(res, error, headers = {}) {
  sendJson(res, error.status, { error: { code: error.code, message: error.message } }, {
    ...headers,
    ...error.headers,
  });
}

const tooLarge = () =>
  new ApiError(413, 'PAYLOAD_TOO_LARGE', 'Слишком большой запрос (не более 64 КиБ).');
const invalidJson = () =>
  new ApiError(400, 'INVALID_JSON', 'Тело запроса должно быть JSON-объектом.');

// Reads the request body and parses it as one JSON object. Rejects with an ApiError: 413 for a
// body over the cap, 400 for anything that is not a JSON object (an empty body included).
function readJsonBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      // Answered without reading; closing the connection afterwards throws the rest away.
      const error = tooLarge();
      error.headers = { Connection: 'close' };
      reject(error);
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_DRAIN_BYTES) {
        req.destroy();
      } else if (size <= limit) {
        chunks.push(chunk);
      }
    });
    req.on('error', reject);
    req.on('close', () => reject(tooLarge()));
    req.on('end', () => {
      if (size > limit) {
        reject(tooLarge());
        return;
      }
      let value;
      try {
        value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        reject(invalidJson());
        return;
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        reject(invalidJson());
        return;
      }
      resolve(value);
    });
  });
}

module.exports = { ApiError, MAX_BODY_BYTES, readJsonBody, sendEmpty, sendError, sendJson };
