import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { STORE_KEY } from '../js/conversation.js';
import { forget, fragmentValue, parsePairFragment, SECRET_KEY, storedSecret, takePairing } from '../js/pairing.js';
import { MemoryStorage } from './fakes.mjs';

// A page address and its history, as takePairing sees them.
function page(hash) {
  const replaced = [];
  return {
    location: { pathname: '/app/', search: '', hash },
    history: { state: null, replaceState: (_state, _title, url) => replaced.push(url) },
    replaced,
  };
}

describe('pairing', () => {
  test('the fragment gives the percent-decoded secret and keeps its other items', () => {
    const cases = [
      ['#pair=0f3c-ab', { secret: '0f3c-ab', rest: '', error: null }],
      ['#pair=A%2FB%23%26%20%C3%A9', { secret: 'A/B#& é', rest: '', error: null }],
      ['#tab=Cursor&pair=x', { secret: 'x', rest: 'tab=Cursor', error: null }],
      ['#tab=Cursor', { secret: null, rest: 'tab=Cursor', error: null }],
      ['', { secret: null, rest: '', error: null }],
    ];
    for (const [hash, want] of cases) assert.deepEqual(parsePairFragment(hash), want, hash);
    assert.match(parsePairFragment('#pair=%E0%A4%A').error, /damaged/);
    assert.match(parsePairFragment('#pair=').error, /incomplete/);
    assert.equal(fragmentValue('#tab=Claude%20Code', 'tab'), 'Claude Code');
    assert.equal(fragmentValue('#x=1', 'tab'), null);
  });

  test('a link is kept and taken out of the address bar; without one the kept secret stays', () => {
    const storage = new MemoryStorage();
    const first = page('#pair=S%201&tab=Cursor');
    assert.deepEqual(takePairing({ ...first, storage }), { secret: 'S 1', error: null });
    assert.deepEqual(first.replaced, ['/app/#tab=Cursor']);
    assert.equal(storage.getItem(SECRET_KEY), 'S 1');

    const later = page('');
    assert.deepEqual(takePairing({ ...later, storage }), { secret: 'S 1', error: null });
    assert.deepEqual(later.replaced, [], 'nothing to take out');

    const broken = page('#pair=%ZZ');
    const result = takePairing({ ...broken, storage });
    assert.equal(result.secret, 'S 1');
    assert.match(result.error, /damaged/);
    assert.deepEqual(broken.replaced, ['/app/']);
  });

  test('pairing with another computer, or forgetting, removes what was kept for the old one', () => {
    const storage = new MemoryStorage();
    storage.setItem('other.app', 'keep me');
    takePairing({ ...page('#pair=first'), storage });
    storage.setItem(STORE_KEY, '{"v":1}');
    takePairing({ ...page('#pair=first'), storage });
    assert.equal(storage.getItem(STORE_KEY), '{"v":1}', 'the same computer again keeps the conversation');
    takePairing({ ...page('#pair=second'), storage });
    assert.equal(storage.getItem(STORE_KEY), null);
    assert.equal(storedSecret(storage), 'second');
    storage.setItem(STORE_KEY, '{"v":1}');
    forget(storage);
    assert.equal(storedSecret(storage), null);
    assert.equal(storage.getItem(STORE_KEY), null);
    assert.equal(storage.getItem('other.app'), 'keep me');
  });

  test('storage that refuses writes still pairs for this page', () => {
    const storage = new MemoryStorage(0);
    const result = takePairing({ ...page('#pair=abc'), storage });
    assert.equal(result.secret, 'abc');
    assert.match(result.error, /does not let the app keep/);
  });
});
