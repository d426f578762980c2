// Signing in with the account's e-mail and password, through the relay's own
// origin ("POST /auth" forwards a Cognito InitiateAuth request; "GET
// /app/config.json" gives the app client id). The pairing secret is the
// account's "sub" from the id token, lower-cased, exactly as the computer
// derives it. The password is sent once and kept nowhere.

const GOOGLE_MAIL = ['gmail.com', 'googlemail.com'];
const TARGET = 'AWSCognitoIdentityProviderService.InitiateAuth';

export class AuthError extends Error {
  constructor(message) {
    super(message);
    this.name = 'AuthError';
  }
}

// One address per mailbox, as the computer writes it: trimmed, lower-cased,
// the "+tag" cut from the local part, and at Google's mail the dots removed.
export function normalizeEmail(email) {
  const text = String(email).trim().toLowerCase();
  const at = text.indexOf('@');
  if (at <= 0 || at === text.length - 1) return text;
  let local = text.slice(0, at);
  const domain = text.slice(at + 1);
  const plus = local.indexOf('+');
  if (plus >= 0) local = local.slice(0, plus);
  if (GOOGLE_MAIL.includes(domain)) local = local.replaceAll('.', '');
  return `${local}@${domain}`;
}

// The "sub" claim of a JSON web token, read without checking its signature
// (the relay's sign-in service just issued it), or null.
export function jwtSub(token) {
  const pieces = String(token).split('.').filter((p) => p.length > 0);
  if (pieces.length < 2) return null;
  let b64 = pieces[1].replaceAll('-', '+').replaceAll('_', '/');
  while (b64.length % 4 !== 0) b64 += '=';
  try {
    const binary = atob(b64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return claims && typeof claims === 'object' && typeof claims.sub === 'string' ? claims.sub : null;
  } catch {
    return null;
  }
}

// The sentence shown for a sign-in service error type (the computer's words).
const ERROR_TEXTS = [
  ['NotAuthorizedException', 'Wrong username or password.'],
  ['UserNotConfirmedException', 'Please confirm your email first.'],
  ['UserNotFoundException', 'No account with that username.'],
  ['LimitExceededException', 'Too many attempts — wait a bit and try again.'],
  ['TooManyRequestsException', 'Too many attempts — wait a bit and try again.'],
];

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// Whether this relay offers sign-in: {clientId, signIn}.
export async function signInConfig(fetchFn = globalThis.fetch) {
  let response;
  try {
    response = await fetchFn('/app/config.json', { cache: 'no-store' });
  } catch {
    throw new AuthError('Cannot reach the relay. Check the connection and try again.');
  }
  const config = response.ok ? await readJson(response) : null;
  const clientId = config && typeof config.clientId === 'string' && config.clientId ? config.clientId : null;
  return { clientId, signIn: Boolean(config && config.signIn === true && clientId) };
}

// Signs in and resolves to the pairing secret; rejects with an AuthError whose
// message is fit to show.
export async function signIn(email, password, fetchFn = globalThis.fetch) {
  const address = normalizeEmail(email);
  if (!address.includes('@') || !password) throw new AuthError('Enter your email and password.');
  const { clientId, signIn: offered } = await signInConfig(fetchFn);
  if (!offered) throw new AuthError('This relay does not offer sign-in: scan the QR code on your computer instead.');
  let response;
  try {
    response = await fetchFn('/auth', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-amz-json-1.1', 'X-Amz-Target': TARGET },
      body: JSON.stringify({
        AuthFlow: 'USER_PASSWORD_AUTH',
        AuthParameters: { USERNAME: address, PASSWORD: String(password) },
        ClientId: clientId,
      }),
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    throw new AuthError('Cannot reach the relay. Check the connection and try again.');
  }
  const body = await readJson(response);
  if (!response.ok) {
    const type = body && typeof body.__type === 'string' ? body.__type : '';
    const known = ERROR_TEXTS.find(([name]) => type.includes(name));
    if (known) throw new AuthError(known[1]);
    if (body && typeof body.message === 'string' && body.message) throw new AuthError(body.message);
    if (response.status === 404) throw new AuthError('This relay does not offer sign-in: scan the QR code on your computer instead.');
    throw new AuthError('Sign-in failed: the account service did not answer. Try again later.');
  }
  const token = body?.AuthenticationResult?.IdToken;
  const sub = typeof token === 'string' ? jwtSub(token) : null;
  if (!sub) throw new AuthError("Sign-in didn't return a session.");
  return sub.toLowerCase();
}
