// Pairing derivations and payload sealing for the web app, with WebCrypto only
// (globalThis.crypto.subtle: every current browser, and Node 18 or later).
//
// They match the desktop byte for byte:
//   room id  = lower-case hex SHA-256 of UTF-8(secret + ":Deskwave-room-v1")
//   key      = SHA-256 of UTF-8(secret + ":Deskwave-key-v1"), used as an AES-256 key
//   sealed   = standard Base64 of nonce (12 bytes) || ciphertext || tag (16 bytes),
//              AES-256-GCM, a fresh random nonce per message, no additional data.
// The secret is taken exactly as given: no trimming, no change of letter case.

export const ROOM_SUFFIX = ':Deskwave-room-v1';
export const KEY_SUFFIX = ':Deskwave-key-v1';
export const NONCE_BYTES = 12;
export const TAG_BYTES = 16;

const subtle = () => {
  const s = globalThis.crypto && globalThis.crypto.subtle;
  if (!s) throw new Error('WebCrypto is not available here (a secure context is needed)');
  return s;
};

const utf8 = new TextEncoder();
// fatal: a plaintext that is not UTF-8 is refused rather than silently mended.
const fromUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// Why a sealed payload could not be opened; `reason` uses the desktop's words:
// "badBase64", "sealed payload too short", "authenticationFailure", and
// "badUtf8" for an authentic payload whose text is not UTF-8.
export class OpenError extends Error {
  constructor(reason) {
    super(`cannot open the sealed payload: ${reason}`);
    this.name = 'OpenError';
    this.reason = reason;
  }
}

async function sha256(text) {
  return new Uint8Array(await subtle().digest('SHA-256', utf8.encode(text)));
}

export function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

// The relay room both peers of a pairing join: 64 lower-case hex characters.
export async function roomId(secret) {
  return toHex(await sha256(String(secret) + ROOM_SUFFIX));
}

// The 32 raw bytes of the payload key (for checks; use deriveKey to seal).
export async function keyBytes(secret) {
  return sha256(String(secret) + KEY_SUFFIX);
}

// The payload key as a non-extractable AES-GCM CryptoKey.
export async function deriveKey(secret) {
  return importKey(await keyBytes(secret));
}

export async function importKey(raw) {
  if (!(raw instanceof Uint8Array) || raw.length !== 32) throw new TypeError('a payload key is 32 bytes');
  return subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

// Standard Base64 (RFC 4648, "=" padding, no line breaks).
export function base64Encode(bytes) {
  let binary = '';
  const step = 0x8000;  // String.fromCharCode takes a bounded number of arguments
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Strict decoding: any character outside the alphabet (whitespace and line
// breaks included) or a wrong length or padding gives null. (atob alone would
// skip whitespace and accept missing padding.)
export function base64Decode(text) {
  if (typeof text !== 'string' || !STRICT_BASE64.test(text)) return null;
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) out[i] = binary.charCodeAt(i);
  return out;
}

// Seals a text under `key` (a CryptoKey from deriveKey/importKey). `nonce` is
// for reproducing known vectors only: leave it out, and a fresh random one is used.
export async function sealText(key, text, nonce = undefined) {
  const iv = nonce ?? globalThis.crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  if (!(iv instanceof Uint8Array) || iv.length !== NONCE_BYTES) throw new TypeError('a nonce is 12 bytes');
  const sealed = new Uint8Array(
      await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: TAG_BYTES * 8 }, key, utf8.encode(String(text))));
  // WebCrypto returns ciphertext || tag; the wire form puts the nonce in front.
  const combined = new Uint8Array(NONCE_BYTES + sealed.length);
  combined.set(iv, 0);
  combined.set(sealed, NONCE_BYTES);
  return base64Encode(combined);
}

// Opens a sealed payload to its text; throws OpenError.
export async function openText(key, sealedBase64) {
  const combined = base64Decode(sealedBase64);
  if (!combined) throw new OpenError('badBase64');
  if (combined.length < NONCE_BYTES + TAG_BYTES) throw new OpenError('sealed payload too short');
  let plain;
  try {
    plain = await subtle().decrypt({ name: 'AES-GCM', iv: combined.subarray(0, NONCE_BYTES), tagLength: TAG_BYTES * 8 },
                                   key, combined.subarray(NONCE_BYTES));
  } catch {
    throw new OpenError('authenticationFailure');
  }
  try {
    return fromUtf8.decode(plain);
  } catch {
    throw new OpenError('badUtf8');
  }
}

// A lone UTF-16 surrogate (a cut emoji, say) becomes U+FFFD: JSON.stringify
// would write it as an escape such as "\ud83d", which strict JSON readers,
// the desktop's among them, refuse, dropping the whole record.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
// For engines without String.prototype.toWellFormed (before 2023).
export const replaceLoneSurrogates = (s) => s.replace(LONE_SURROGATE, '\uFFFD');
const wellFormed = (s) => (s.toWellFormed ? s.toWellFormed() : replaceLoneSurrogates(s));

// Compact JSON of a payload record, every string well-formed.
export function recordJson(record) {
  return JSON.stringify(record, (_, value) => (typeof value === 'string' ? wellFormed(value) : value));
}

// Seals a payload record as compact JSON.
export async function seal(key, record, nonce = undefined) {
  return sealText(key, recordJson(record), nonce);
}

// Opens a sealed payload to its record: the parsed JSON value, or null when the
// (authentic) text is not JSON, such as an empty payload. Throws OpenError.
export async function open(key, sealedBase64) {
  const text = await openText(key, sealedBase64);
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
