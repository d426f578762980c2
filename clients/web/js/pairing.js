// The pairing secret: taken from the link the computer shows as a QR code
// ("/app/#pair=SECRET", the secret percent-encoded) or from signing in, kept in
// localStorage, and forgotten on request together with the conversation.
//
// The secret never travels to the server: it sits in the URL fragment, which
// the browser does not send, and is removed from the address bar (and so from
// the history) as soon as it has been read.

export const SECRET_KEY = 'deskwave.secret';
// Every key this app keeps starts with this prefix; forgetting removes them all.
export const KEY_PREFIX = 'deskwave.';

// The fragment's "key=value" pairs ("#pair=X&tab=Cursor"), values not decoded.
function fragmentPairs(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  if (!text) return [];
  return text.split('&').map((part) => {
    const eq = part.indexOf('=');
    return eq < 0 ? [part, '', part] : [part.slice(0, eq), part.slice(eq + 1), part];
  });
}

// What a fragment says: {secret, rest, error}. `secret` is the decoded pairing
// secret or null; `rest` is the fragment without the "pair" item (no "#");
// `error` says why a "pair" item could not be used (bad percent-encoding, or
// empty).
export function parsePairFragment(hash) {
  const pairs = fragmentPairs(hash);
  let secret = null;
  let error = null;
  const rest = [];
  for (const [key, value, raw] of pairs) {
    if (key !== 'pair') {
      if (raw) rest.push(raw);
      continue;
    }
    try {
      const decoded = decodeURIComponent(value);
      if (decoded === '') error = 'The pairing link is incomplete: scan the QR code again.';
      else secret = decoded;
    } catch {
      error = 'The pairing link is damaged: scan the QR code again.';
    }
  }
  return { secret, rest: rest.join('&'), error };
}

// Another fragment item, decoded ("tab" from a notification), or null.
export function fragmentValue(hash, name) {
  for (const [key, value] of fragmentPairs(hash)) {
    if (key !== name) continue;
    try {
      return decodeURIComponent(value);
    } catch {
      return null;
    }
  }
  return null;
}

export function storedSecret(storage) {
  try {
    return storage.getItem(SECRET_KEY);
  } catch {
    return null;
  }
}

// Stores `secret`. When it differs from the one kept before (another computer,
// another account), everything kept for the old one goes first, so that one
// computer's conversation never shows under another's. True when stored.
export function keepSecret(storage, secret) {
  const before = storedSecret(storage);
  if (before !== null && before !== secret) forget(storage);
  try {
    storage.setItem(SECRET_KEY, secret);
    return true;
  } catch {
    return false;
  }
}

// Reads a pairing link from the page's address, if there is one: keeps the
// secret and takes the "pair" item out of the address bar with
// history.replaceState (the other fragment items stay). Returns {secret,
// error}: the secret in use afterwards (from the link or kept before), and why
// a link could not be used.
export function takePairing({ location, history, storage }) {
  const { secret, rest, error } = parsePairFragment(location.hash);
  const hadPair = secret !== null || error !== null;
  if (hadPair) {
    const url = `${location.pathname}${location.search}${rest ? `#${rest}` : ''}`;
    try {
      history.replaceState(history.state ?? null, '', url);
    } catch {
      // An address that cannot be rewritten keeps the fragment; pairing still works.
    }
  }
  if (secret !== null && !keepSecret(storage, secret))
    return { secret, error: 'This browser does not let the app keep the pairing: it lasts until the page is closed.' };
  return { secret: storedSecret(storage), error };
}

// "Forget this computer": the secret and everything kept with it.
export function forget(storage) {
  const keys = [];
  try {
    for (let i = 0; i < storage.length; ++i) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(KEY_PREFIX)) keys.push(key);
    }
    for (const key of keys) storage.removeItem(key);
  } catch {
    // Storage that cannot be read cannot hold anything of ours either.
  }
}
