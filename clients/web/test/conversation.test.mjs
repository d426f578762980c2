import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Conversation, STORE_KEY } from '../js/conversation.js';
import { MemoryStorage } from './fakes.mjs';

const item = (id, role = 'assistant', target = 'Claude', text = `text ${id}`) => ({ id, target, text, role });
const roles = (c, tab) => c.entries(tab).map((e) => e.role);

describe('conversation', () => {
  test('keeps phone prompts, replies and desk traffic in order, marking what came from the desk', () => {
    const c = new Conversation(new MemoryStorage());
    c.setTabs(['Claude', 'Cursor']);
    const p = c.addPrompt('Claude', 'from the phone');
    c.addItem(item('R1'));                 // answers the phone
    c.addItem(item('D1', 'user'));         // typed at the desk
    c.addItem(item('R2'));                 // answers the desk
    c.addItem(item('R3'));                 // still the desk's turn
    c.addPrompt('Claude', 'phone again');
    c.addItem(item('R4'));
    c.addItem(item('C1', 'assistant', 'cursor'));  // target in another letter case: the Cursor tab
    assert.deepEqual(roles(c, 'Claude'), ['prompt', 'reply', 'desk-prompt', 'desk-reply', 'desk-reply', 'prompt', 'reply']);
    assert.deepEqual(c.entries('Cursor').map((e) => e.id), ['C1']);
    assert.equal(c.entries('Claude')[0].state, 'sending');
    c.setPromptState(p, 'sent');
    assert.equal(c.entries('Claude')[0].state, 'sent');
  });

  test('shows each reply id once, also after a reload, and a prompt left sending has failed', () => {
    const storage = new MemoryStorage();
    const c = new Conversation(storage);
    c.setTabs(['Claude']);
    assert.equal(c.addItem(item('R1')), true);
    assert.equal(c.addItem(item('R1')), false);
    c.addPrompt('Claude', 'never sent');
    const again = new Conversation(storage);
    assert.deepEqual(again.tabs, ['Claude']);
    assert.equal(again.addItem(item('R1')), false);
    assert.deepEqual(again.entries('Claude').map((e) => [e.role, e.state]), [['reply', undefined], ['prompt', 'failed']]);
  });

  test('keeps the newest entries of a tab, and an id dropped with its entry is still not shown again', () => {
    const storage = new MemoryStorage();
    const c = new Conversation(storage, { maxPerTab: 3 });
    for (const id of ['A', 'B', 'C', 'D', 'E']) c.addItem(item(id));
    assert.deepEqual(c.entries('Claude').map((e) => e.id), ['C', 'D', 'E']);
    assert.equal(c.addItem(item('A')), false);
    assert.deepEqual(new Conversation(storage, { maxPerTab: 3 }).entries('Claude').map((e) => e.id), ['C', 'D', 'E']);
  });

  test('when storage is full the newest entries are saved rather than none', () => {
    const storage = new MemoryStorage(6000);
    const c = new Conversation(storage);
    for (let i = 0; i < 20; ++i) c.addItem(item(`R${i}`, 'assistant', 'Claude', 'x'.repeat(500)));
    assert.equal(c.entries('Claude').length, 20, 'all shown while the page is open');
    const saved = new Conversation(storage).entries('Claude').map((e) => e.id);
    assert.ok(saved.length > 0 && saved.length < 20, `${saved.length} saved`);
    assert.equal(saved.at(-1), 'R19');
    assert.ok(storage.getItem(STORE_KEY).length <= 6000);
  });

  test('a damaged saved copy is ignored', () => {
    for (const text of ['not json', 'null', '{"tabs":3,"entries":[["Claude",[{"id":5}]]]}']) {
      const storage = new MemoryStorage();
      storage.setItem(STORE_KEY, text);
      const c = new Conversation(storage);
      assert.deepEqual(c.entries('Claude'), [], text);
      assert.deepEqual(c.tabs, [], text);
    }
  });

  test('activity and cards follow the computer\'s latest lists; an answered card stays answered', () => {
    const c = new Conversation(new MemoryStorage());
    c.setTabs(['Claude']);
    c.setStatus(new Map([['claude', { activity: 'Running command', since: 1, partial: 'so far' }]]));
    assert.deepEqual(c.status('Claude'), { activity: 'Running command', since: 1, partial: 'so far' });
    c.setStatus(new Map());
    assert.equal(c.status('Claude'), null);
    const card = { id: 'P1', tool: 'Bash', detail: 'ls', target: 'Claude', options: [] };
    c.setPerms([card, { ...card, id: 'P2' }]);
    c.markAnswered('P1');
    c.setPerms([card, { ...card, id: 'P2' }]);
    assert.deepEqual(c.perms().map((p) => [p.id, p.answered]), [['P1', true], ['P2', false]]);
    c.setPerms([]);
    assert.deepEqual(c.perms(), []);
  });
});
