import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { jwtSub, normalizeEmail, signIn } from '../js/auth.js';

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
const token = (claims) => `${b64url({ alg: 'RS256' })}.${b64url(claims)}.c2ln`;

// A fetch that answers from `routes` (path -> {status, body}) and records each call.
function fakeFetch(routes) {
  const calls = [];
  const fn = async (url, init = {}) => {
    calls.push({ url, ...init });
    const route = routes[url];
    if (!route) throw new TypeError('Failed to fetch');
    return {
      ok: route.status >= 200 && route.status < 300,
      status: route.status,
      json: async () => (typeof route.body === 'string' ? JSON.parse(route.body) : route.body),
    };
  };
  return { fn, calls };
}

const CONFIG = { '/app/config.json': { status: 200, body: { clientId: 'client-1', signIn: true } } };

describe('sign-in', () => {
  test('addresses and tokens are read as the computer reads them', () => {
    assert.equal(normalizeEmail('  Some.One+tag@GMail.com '), 'someone@gmail.com');
    assert.equal(normalizeEmail('a.b+x@example.org'), 'a.b@example.org');
    assert.equal(normalizeEmail('Not An Address'), 'not an address');
    assert.equal(jwtSub(token({ sub: 'ABC-def' })), 'ABC-def');
    assert.equal(jwtSub(`..${b64url({ sub: 'x' })}`), null, 'one piece only');
    assert.equal(jwtSub(`a..${b64url({ sub: 'x' })}.s`), 'x', 'empty pieces are skipped');
    assert.equal(jwtSub(token({ nosub: 1 })), null);
    assert.equal(jwtSub('a.!!!.c'), null);
  });

  test('signs in through the relay and gives the lower-cased sub as the secret', async () => {
    const { fn, calls } = fakeFetch({
      ...CONFIG,
      '/auth': { status: 200, body: { AuthenticationResult: { IdToken: token({ sub: 'AbCd-1234' }), AccessToken: 'a' } } },
    });
    assert.equal(await signIn(' Me@Example.com ', 'pw 1', fn), 'abcd-1234');
    const auth = calls.find((c) => c.url === '/auth');
    assert.equal(auth.method, 'POST');
    assert.equal(auth.headers['X-Amz-Target'], 'AWSCognitoIdentityProviderService.InitiateAuth');
    assert.equal(auth.headers['Content-Type'], 'application/x-amz-json-1.1');
    assert.deepEqual(JSON.parse(auth.body), {
      AuthFlow: 'USER_PASSWORD_AUTH', AuthParameters: { USERNAME: 'me@example.com', PASSWORD: 'pw 1' }, ClientId: 'client-1',
    });
  });

  test('failures come back as sentences to show', async () => {
    const cases = [
      [['', 'pw'], CONFIG, /Enter your email and password/],
      [['me@example.com', ''], CONFIG, /Enter your email and password/],
      [['me@example.com', 'pw'], { '/app/config.json': { status: 200, body: { clientId: null, signIn: false } } },
       /does not offer sign-in/],
      [['me@example.com', 'pw'], {}, /Cannot reach the relay/],
      [['me@example.com', 'pw'], { ...CONFIG, '/auth': { status: 400, body: { __type: 'NotAuthorizedException', message: 'x' } } },
       /Wrong username or password/],
      [['me@example.com', 'pw'], { ...CONFIG, '/auth': { status: 502, body: { error: 'upstream down' } } },
       /did not answer/],
      [['me@example.com', 'pw'], { ...CONFIG, '/auth': { status: 200, body: { ChallengeName: 'NEW_PASSWORD_REQUIRED' } } },
       /didn't return a session/],
      [['me@example.com', 'pw'], { ...CONFIG, '/auth': { status: 200, body: 'not json' } }, /didn't return a session/],
    ];
    for (const [[email, password], routes, want] of cases) {
      const { fn } = fakeFetch(routes);
      await assert.rejects(signIn(email, password, fn), (e) => e.name === 'AuthError' && want.test(e.message), String(want));
    }
  });
});
