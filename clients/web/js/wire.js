// The relay's envelopes and the sealed payload records the phone exchanges with
// the desktop. Pure functions: no sockets, no crypto (see crypto.js for sealing).
//
// Envelopes (cleartext, read by the relay):
//   phone -> relay  {"roomId": room, "type": "join"}
//                   {"data": sealed, "type": "message"}
//   relay -> phone  {"type": "joined", "peers": n} | {"type": "peer_joined"} |
//                   {"type": "peer_left"} | {"type": "message", "data": sealed}
// Records inside the seal:
//   phone   prompt  {"target", "text"}
//           ack     {"ackId", "chunks"?: true}  (an empty ackId only says the phone takes chunks)
//   desktop reply   {"id", "target", "text", "role", "isResponse": true, "cut"?: true}
//           tabs    {"tabs": [names]}
//           chunk   {"chunkOf": id, "index", "count", "piece"}: part of a reply record too
//                   large for one relay message; the pieces in order make up the record.
// Records for phones that say what they understand (each told apart by a key of
// its own, so an older reader ignores them):
//   phone   caps        {"caps": [names]}
//           permAnswer  {"decision", "permAnswer": id}
//           attach      {"attach": {"id", "images": [{"b64", "name", "sha256"}], "target", "text"}},
//                       sent as chunk records when too large for one relay message
//           push        {"pushSubscribe": {"endpoint", "keys": {"auth", "p256dh"}}} |
//                       {"pushUnsubscribe": endpoint}
//   desktop desktopCaps {"desktopCaps": [names], "vapidKey"?}
//           perms       {"perms": [{"id", "tool", "detail", "target", "options": [{"label", "desc"}]}]}
//           status      {"status": {TAB: {"activity", "since", "partial"?}}}
//           received    {"received": id, "error"?}
// Keys are written in sorted order so that the bytes equal the desktop's own.

const isString = (v) => typeof v === 'string';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const has = (o, key) => Object.prototype.hasOwnProperty.call(o, key);

export function encodeJoin(roomId) {
  return JSON.stringify({ roomId: String(roomId), type: 'join' });
}

export function encodeOutbound(sealedBase64) {
  return JSON.stringify({ data: String(sealedBase64), type: 'message' });
}

// An envelope from the relay: {type, data?, peers?}, or null when the text is
// not a JSON object with a string "type" and correctly typed optional keys.
// Unknown keys are ignored; a null "data" or "peers" counts as absent.
export function decodeInbound(text) {
  let j;
  try {
    j = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(j) || !isString(j.type)) return null;
  const msg = { type: j.type };
  if (has(j, 'data') && j.data !== null) {
    if (!isString(j.data)) return null;
    msg.data = j.data;
  }
  if (has(j, 'peers') && j.peers !== null) {
    if (!Number.isSafeInteger(j.peers)) return null;
    msg.peers = j.peers;
  }
  return msg;
}

// Peers in the room after a "joined" envelope (this client included); absent
// counts as none.
export const peersOf = (msg) => msg.peers ?? 0;

export function promptPayload(target, text) {
  return { target: String(target), text: String(text) };
}

export function ackPayload(ackId, chunks = true) {
  const record = { ackId: String(ackId) };
  if (chunks) record.chunks = true;
  return record;
}

// Records the desktop sends; for tests and for a desktop written in JavaScript.
export function replyPayload({ id, target, text, role }) {
  return { id: String(id), isResponse: true, role: String(role), target: String(target), text: String(text) };
}

export function tabsPayload(tabs) {
  return { tabs: tabs.map(String) };
}

export function capsPayload(caps) {
  return { caps: caps.map(String) };
}

export function permAnswerPayload(id, decision) {
  return { decision: String(decision), permAnswer: String(id) };
}

// `images`: [{name, b64, sha256}] (standard Base64; lower-case hex SHA-256 of the bytes).
export function attachPayload({ id, target, text, images }) {
  return {
    attach: {
      id: String(id),
      images: images.map(({ name, b64, sha256 }) => ({ b64: String(b64), name: String(name), sha256: String(sha256) })),
      target: String(target),
      text: String(text),
    },
  };
}

// `subscription`: PushSubscription.toJSON(); only the endpoint and the two keys travel.
export function pushSubscribePayload(subscription) {
  const keys = subscription?.keys ?? {};
  return { pushSubscribe: { endpoint: String(subscription?.endpoint ?? ''), keys: { auth: String(keys.auth ?? ''), p256dh: String(keys.p256dh ?? '') } } };
}

export function pushUnsubscribePayload(endpoint) {
  return { pushUnsubscribe: String(endpoint) };
}

export function chunkPayload(of, index, count, piece) {
  return { chunkOf: String(of), count, index, piece: String(piece) };
}

// The pieces of `text`, each at most `maxBytes` bytes of UTF-8, cut only
// between characters (a surrogate pair stays whole).
export function splitUtf8(text, maxBytes) {
  const pieces = [];
  let start = 0;
  let bytes = 0;
  for (let i = 0; i < text.length;) {
    const code = text.codePointAt(i);
    const width = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    const units = code >= 0x10000 ? 2 : 1;
    if (bytes + width > maxBytes && i > start) {
      pieces.push(text.slice(start, i));
      start = i;
      bytes = 0;
    }
    bytes += width;
    i += units;
  }
  if (start < text.length || pieces.length === 0) pieces.push(text.slice(start));
  return pieces;
}

// What an opened record is, tried in this order (a reply also carries "target"
// and "text", so it must be recognised before a prompt; a record with "ackId"
// is an acknowledgement whatever else it carries):
//   {kind: 'ack', ackId, chunks}
//   {kind: 'chunk', of, index, count, piece}
//   {kind: 'reply', id, target, text, role, cut}
//   {kind: 'prompt', target, text}
//   {kind: 'tabs', tabs}
//   {kind: 'desktopCaps', caps, vapidKey}
//   {kind: 'perms', perms}
//   {kind: 'status', status}
//   {kind: 'received', id, error}
//   {kind: 'unknown'}
// `record` is the parsed JSON (crypto.open's result), or a JSON text.
export function classify(record) {
  if (isString(record)) {
    try {
      record = JSON.parse(record);
    } catch {
      return { kind: 'unknown' };
    }
  }
  if (!isObject(record)) return { kind: 'unknown' };
  const r = record;
  if (isString(r.ackId)) return { kind: 'ack', ackId: r.ackId, chunks: r.chunks === true };
  const chunk = decodeChunk(r);
  if (chunk) return { kind: 'chunk', ...chunk };
  if (isString(r.id) && isString(r.target) && isString(r.text) && isString(r.role))
    return { kind: 'reply', id: r.id, target: r.target, text: r.text, role: r.role, cut: r.cut === true };
  if (isString(r.target) && isString(r.text)) return { kind: 'prompt', target: r.target, text: r.text };
  if (Array.isArray(r.tabs) && r.tabs.every(isString)) return { kind: 'tabs', tabs: [...r.tabs] };
  if (Array.isArray(r.desktopCaps) && r.desktopCaps.every(isString))
    return { kind: 'desktopCaps', caps: [...r.desktopCaps], vapidKey: isString(r.vapidKey) ? r.vapidKey : null };
  if (Array.isArray(r.perms)) return { kind: 'perms', perms: r.perms.map(decodePerm).filter(Boolean) };
  if (isObject(r.status)) return { kind: 'status', status: decodeStatus(r.status) };
  if (isString(r.received)) return { kind: 'received', id: r.received, error: isString(r.error) ? r.error : null };
  return { kind: 'unknown' };
}

// One open permission request or question: {id, tool, detail, target, options:
// [{label, desc}]}, or null without a string id. Missing texts read as empty.
function decodePerm(p) {
  if (!isObject(p) || !isString(p.id)) return null;
  const text = (v) => (isString(v) ? v : '');
  const options = Array.isArray(p.options)
    ? p.options.filter((o) => isObject(o) && isString(o.label)).map((o) => ({ label: o.label, desc: text(o.desc) }))
    : [];
  return { id: p.id, tool: text(p.tool), detail: text(p.detail), target: text(p.target), options };
}

// A Map TAB -> {activity, since, partial?}; entries that are not objects with a
// string activity are left out. (A Map: a tab may be called "__proto__".)
function decodeStatus(s) {
  const out = new Map();
  for (const [tab, v] of Object.entries(s)) {
    if (!isObject(v) || !isString(v.activity)) continue;
    const entry = { activity: v.activity, since: Number.isFinite(v.since) ? v.since : null };
    if (isString(v.partial)) entry.partial = v.partial;
    out.set(tab, entry);
  }
  return out;
}

// {of, index, count, piece} when `r` is a well-formed chunk record, else null.
export function decodeChunk(r) {
  if (!isObject(r) || !isString(r.chunkOf) || !isString(r.piece)) return null;
  const { index, count } = r;
  if (!Number.isSafeInteger(index) || !Number.isSafeInteger(count)) return null;
  if (index < 0 || count <= 0 || index >= count) return null;
  return { of: r.chunkOf, index, count, piece: r.piece };
}

// Puts chunked replies together again, bounded like the desktop's own
// assembler: at most MAX_PARTS pieces and MAX_CHARS characters per reply, and
// MAX_OPEN replies under way (the oldest unfinished one is forgotten for a
// newer). A repeated piece replaces the earlier copy.
export class ChunkAssembler {
  static MAX_PARTS = 256;
  static MAX_CHARS = 64 * 1024 * 1024;
  static MAX_OPEN = 8;

  #open = new Map();  // id -> {pieces, chars, have}; Map keeps insertion order, oldest first

  // The whole reply record's text once its last missing piece arrives, else null.
  add({ of, index, count, piece }) {
    if (!(count > 0 && index >= 0 && index < count && count <= ChunkAssembler.MAX_PARTS)) return null;
    let partial = this.#open.get(of);
    if (partial && partial.pieces.length !== count) {  // the count changed: start over
      this.#open.delete(of);
      partial = undefined;
    }
    if (!partial) {
      if (this.#open.size >= ChunkAssembler.MAX_OPEN) this.#open.delete(this.#open.keys().next().value);
      partial = { pieces: new Array(count).fill(null), chars: 0, have: 0 };
      this.#open.set(of, partial);
    }
    const before = partial.pieces[index];
    const chars = partial.chars - (before?.length ?? 0) + piece.length;
    if (chars > ChunkAssembler.MAX_CHARS) {
      this.#open.delete(of);
      return null;
    }
    if (before === null) ++partial.have;
    partial.pieces[index] = piece;
    partial.chars = chars;
    if (partial.have < count) return null;
    this.#open.delete(of);
    return partial.pieces.join('');
  }
}
