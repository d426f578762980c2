import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  base64Decode, base64Encode, deriveKey, importKey, keyBytes, open, OpenError, openText, replaceLoneSurrogates, roomId, seal,
  sealText, toHex,
} from '../js/crypto.js';
import { KEYS, ROOMS, SEALED, SEALED_NONCE, SEALED_PLAIN, SEALED_SECRET } from './vectors.mjs';

describe('pairing derivations', () => {
  test('the room id of a secret is the desktop\'s', async () => {
    for (const [secret, room] of ROOMS) assert.equal(await roomId(secret), room, JSON.stringify(secret));
    assert.notEqual(await roomId('ABC'), await roomId('abc'), 'secrets are case-sensitive');
    assert.notEqual(await roomId(' abc'), await roomId('abc'), 'secrets are not trimmed');
  });

  test('the payload key of a secret is the desktop\'s', async () => {
    for (const [secret, key] of KEYS) assert.equal(toHex(await keyBytes(secret)), key, JSON.stringify(secret));
    // The key that deriveKey hands out is not readable by the page's scripts.
    const key = await deriveKey('abc');
    assert.equal(key.extractable, false);
    assert.deepEqual(key.usages.sort(), ['decrypt', 'encrypt']);
  });
});

describe('sealing', () => {
  test('opens the desktop\'s vector and seals it again byte for byte', async () => {
    const key = await deriveKey(SEALED_SECRET);
    assert.equal(await openText(key, SEALED), SEALED_PLAIN);
    assert.deepEqual(await open(key, SEALED), { target: 'cursor', text: 'hi' });
    assert.equal(await sealText(key, SEALED_PLAIN, SEALED_NONCE), SEALED);
    assert.equal(await seal(key, { target: 'cursor', text: 'hi' }, SEALED_NONCE), SEALED);
  });

  test('every seal takes a fresh nonce, and both copies open', async () => {
    const key = await deriveKey('abc');
    const a = await seal(key, { text: 'same' });
    const b = await seal(key, { text: 'same' });
    assert.notEqual(a, b);
    assert.notDeepEqual(base64Decode(a).subarray(0, 12), base64Decode(b).subarray(0, 12));
    assert.deepEqual(await open(key, a), { text: 'same' });
    assert.deepEqual(await open(key, b), { text: 'same' });

    const text = 'caf\u00e9 \u2603 \u{1F600} "quoted"\n';
    assert.equal(await openText(key, await sealText(key, text)), text);
    const sealed = await sealText(key, text);
    assert.equal(base64Decode(sealed).length, 12 + new TextEncoder().encode(text).length + 16,
                 'nonce, ciphertext as long as the UTF-8 plaintext, tag');

    const empty = await sealText(key, '');
    assert.equal(base64Decode(empty).length, 28);
    assert.equal(await openText(key, empty), '');
    assert.equal(await open(key, empty), null, 'authentic but no record');
  });

  test('a lone surrogate in a record is sealed as U+FFFD, never as an escape strict readers refuse', async () => {
    const key = await deriveKey('abc');
    const cases = [
      ['cut emoji \uD83D', 'cut emoji \uFFFD'],
      ['\uDE00 trailing half first', '\uFFFD trailing half first'],
      ['pair \uD83D\uDE00 kept', 'pair \u{1F600} kept'],
      ['reversed \uDE00\uD83D', 'reversed \uFFFD\uFFFD'],
      ['\uD83D\uD83D\uDE00', '\uFFFD\u{1F600}'],
      ['plain', 'plain'],
    ];
    for (const [text, want] of cases) {
      const opened = await openText(key, await seal(key, { target: 'cursor', text }));
      assert.doesNotMatch(opened, /\\u[dD][89a-fA-F]/, JSON.stringify(text));
      assert.equal(JSON.parse(opened).text, want);
      assert.equal(replaceLoneSurrogates(text), want, 'the fallback for older engines agrees');
    }
  });

  test('a sealed payload that is damaged, short or under another key is refused', async () => {
    const key = await deriveKey(SEALED_SECRET);
    const tampered = base64Decode(SEALED);
    tampered[15] ^= 1;
    const tamperedTag = base64Decode(SEALED);
    tamperedTag[tamperedTag.length - 1] ^= 0x80;
    const tamperedNonce = base64Decode(SEALED);
    tamperedNonce[0] ^= 1;
    const otherKeyBytes = await keyBytes(SEALED_SECRET);
    otherKeyBytes[0] ^= 1;
    const otherKey = await importKey(otherKeyBytes);
    const cases = [
      // RelayWireTest.OpeningFailuresNameTheirCause
      [key, SEALED.slice(0, 20) + '\n' + SEALED.slice(20), 'badBase64'],
      [key, 'AAEC', 'sealed payload too short'],
      [key, base64Encode(tampered), 'authenticationFailure'],
      [otherKey, SEALED, 'authenticationFailure'],
      // And more of the same kinds.
      [key, base64Encode(tamperedTag), 'authenticationFailure'],
      [key, base64Encode(tamperedNonce), 'authenticationFailure'],
      [await deriveKey('abd'), SEALED, 'authenticationFailure'],
      [key, SEALED.replace(/=+$/, ''), 'badBase64'],
      [key, ' ' + SEALED, 'badBase64'],
      [key, SEALED.replaceAll('/', '_'), 'badBase64'],
      [key, base64Encode(new Uint8Array(27)), 'sealed payload too short'],
      [key, '', 'sealed payload too short'],
      [key, 42, 'badBase64'],
    ];
    for (const [k, sealed, reason] of cases) {
      await assert.rejects(open(k, sealed), (e) => e instanceof OpenError && e.reason === reason, `${sealed} -> ${reason}`);
    }
  });
});

describe('Base64', () => {
  test('agrees with Node\'s own encoder and decodes strictly', () => {
    for (let n = 0; n <= 40; ++n) {
      const bytes = crypto.getRandomValues(new Uint8Array(n));
      const text = base64Encode(bytes);
      assert.equal(text, Buffer.from(bytes).toString('base64'));
      assert.deepEqual(base64Decode(text), bytes);
    }
    const large = crypto.getRandomValues(new Uint8Array(65_536));
    assert.deepEqual(base64Decode(base64Encode(large)), large);
    for (const bad of ['QQ', 'QQ=', 'Q===', 'QQ==QQ==', 'QQ==\n', 'Q Q=', 'QQ-_', '====', 'QQ=A'])
      assert.equal(base64Decode(bad), null, JSON.stringify(bad));
  });
});
