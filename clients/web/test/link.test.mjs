import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import { deriveKey, open, roomId, seal } from '../js/crypto.js';
import {
  BACKOFF_MAX_MS, CAPS, FRAME_INTERVAL_MS, MAX_TRIES, RECEIVED_TIMEOUT_MS, RelayLink, relayUrlFor, WATCHDOG_MS, KEEPALIVE_MS,
} from '../js/link.js';
import { replyPayload } from '../js/wire.js';
import { FakeSocket, FakeTimers } from './fakes.mjs';

const SECRET = 'a1b2c3d4-0000-4000-8000-00000000abcd';
const key = await deriveKey(SECRET);

// A link on a fake socket and clock, with every handler call recorded.
async function makeLink() {
  FakeSocket.reset();
  const events = [];
  let link;
  const timers = new FakeTimers(() => link.idle());
  const record = (name) => (...args) => events.push([name, ...args]);
  const handlers = Object.fromEntries(
      ['onState', 'onItem', 'onTabs', 'onPerms', 'onStatus', 'onDesktopCaps', 'onPromptSent', 'onAttachResult']
          .map((n) => [n, record(n)]));
  link = new RelayLink({ url: 'wss://relay.test/', secret: SECRET, WebSocket: FakeSocket, timers, handlers });
  await link.start();
  const of = (name) => events.filter((e) => e[0] === name).map((e) => e.slice(1));
  return { link, timers, events, of };
}

// The relay's side of the current socket.
async function join(link, peers = 2) {
  const ws = FakeSocket.last;
  ws.open();
  ws.receive({ type: 'joined', peers });
  await link.idle();
  return ws;
}

async function fromDesktop(link, record, ws = FakeSocket.last) {
  ws.receive({ type: 'message', data: await seal(key, record) });
  await link.idle();
}

// The records the phone sealed on `ws`, in order (the join is left out).
async function sentRecords(ws) {
  const out = [];
  for (const text of ws.sent) {
    const env = JSON.parse(text);
    if (env.type === 'message') out.push(await open(key, env.data));
  }
  return out;
}

const reply = (id, text = `text of ${id}`, extra = {}) =>
  ({ ...replyPayload({ id, target: 'Cursor', text, role: 'assistant' }), ...extra });

describe('relay link', () => {
  beforeEach(() => FakeSocket.reset());

  test('joins the room of the pairing at the page\'s origin and says what it understands', async () => {
    assert.equal(relayUrlFor({ protocol: 'https:', host: 'relay.example:8443' }), 'wss://relay.example:8443/');
    assert.equal(relayUrlFor({ protocol: 'http:', host: '127.0.0.1:8080' }), 'ws://127.0.0.1:8080/');
    const { link, of } = await makeLink();
    const ws = FakeSocket.last;
    assert.equal(ws.url, 'wss://relay.test/');
    ws.open();
    assert.deepEqual(JSON.parse(ws.sent[0]), { roomId: await roomId(SECRET), type: 'join' });
    assert.equal(link.state, 'reconnecting');
    ws.receive({ type: 'joined', peers: 2 });
    await link.idle();
    assert.equal(link.state, 'connected');
    assert.deepEqual(await sentRecords(ws), [{ caps: CAPS }]);
    // Caps again whenever a peer comes or goes.
    ws.receive({ type: 'peer_left' });
    ws.receive({ type: 'peer_joined' });
    await link.idle();
    assert.deepEqual(await sentRecords(ws), [{ caps: CAPS }, { caps: CAPS }, { caps: CAPS }]);
    assert.deepEqual(of('onState').flat(), ['connected', 'offline', 'connected']);
  });

  test('acknowledges every copy of a reply but hands each id to the page once', async () => {
    const { link, of } = await makeLink();
    const ws = await join(link);
    await fromDesktop(link, reply('R1'));
    await fromDesktop(link, reply('R1'));
    await fromDesktop(link, reply('R2'));
    await fromDesktop(link, { tabs: ['Cursor', 'Claude'] });
    const acks = (await sentRecords(ws)).filter((r) => 'ackId' in r);
    assert.deepEqual(acks, [{ ackId: 'R1', chunks: true }, { ackId: 'R1', chunks: true }, { ackId: 'R2', chunks: true }]);
    assert.deepEqual(of('onItem').map(([item]) => item.id), ['R1', 'R2']);
    assert.deepEqual(of('onItem')[0][0], { id: 'R1', target: 'Cursor', text: 'text of R1', role: 'assistant' });
    assert.deepEqual(of('onTabs'), [[['Cursor', 'Claude']]]);
  });

  test('puts a chunked reply together and ignores a cut copy sent whole', async () => {
    const { link, of } = await makeLink();
    const ws = await join(link);
    // A cut copy: neither shown nor acknowledged; the phone says again that it takes chunks.
    await fromDesktop(link, reply('BIG', 'start … (cut: 9 characters more on the computer)', { cut: true }));
    assert.deepEqual(of('onItem'), []);
    assert.deepEqual((await sentRecords(ws)).slice(1), [{ ackId: '', chunks: true }]);
    // The whole reply in three pieces, out of order and one repeated.
    const text = JSON.stringify(reply('BIG', 'é'.repeat(50) + '😀 whole'));
    const pieces = [text.slice(0, 20), text.slice(20, 60), text.slice(60)];
    for (const i of [2, 0, 0, 1]) await fromDesktop(link, { chunkOf: 'BIG', count: 3, index: i, piece: pieces[i] });
    assert.deepEqual(of('onItem').map(([item]) => item.text), ['é'.repeat(50) + '😀 whole']);
    assert.deepEqual((await sentRecords(ws)).at(-1), { ackId: 'BIG', chunks: true });
    // A reply too long even for chunks arrives cut, in chunks: it is shown, not asked for again.
    const cutText = JSON.stringify(reply('HUGE', 'first part … (cut)', { cut: true }));
    await fromDesktop(link, { chunkOf: 'HUGE', count: 1, index: 0, piece: cutText });
    assert.deepEqual(of('onItem').map(([item]) => item.id), ['BIG', 'HUGE']);
  });

  test('records that are not sealed with the pairing key are dropped', async () => {
    const { link, of } = await makeLink();
    const ws = await join(link, 1);
    const other = await deriveKey('another secret');
    ws.receive({ type: 'message', data: await seal(other, reply('X')) });
    ws.receive({ type: 'message', data: 'not base64!' });
    ws.receive('not json');
    await link.idle();
    assert.deepEqual(of('onItem'), []);
    assert.equal(link.state, 'offline');  // only an authentic message shows the computer is there
  });

  test('shows the computer offline until it is heard from again', async () => {
    const { link } = await makeLink();
    const ws = await join(link, 1);
    assert.equal(link.state, 'offline');
    await fromDesktop(link, { tabs: ['Cursor'] });
    assert.equal(link.state, 'connected');
    ws.receive({ type: 'peer_left' });
    await link.idle();
    assert.equal(link.state, 'offline');
    ws.receive({ type: 'peer_joined' });
    await link.idle();
    assert.equal(link.state, 'connected');
  });

  test('reconnects after 1 s doubling to 30 s, and starts again at 1 s after a good join', async () => {
    const { link, timers } = await makeLink();
    const delays = [];
    for (let i = 0; i < 7; ++i) {
      const before = FakeSocket.all.length;
      FakeSocket.last.drop();
      await link.idle();
      assert.equal(link.state, 'reconnecting');
      const delay = timers.pendingDelays()[0];
      delays.push(delay);
      await timers.advance(delay - 1);
      assert.equal(FakeSocket.all.length, before, 'no new socket before the back-off ends');
      await timers.advance(1);
      assert.equal(FakeSocket.all.length, before + 1);
    }
    assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, BACKOFF_MAX_MS, BACKOFF_MAX_MS]);
    await join(link);
    FakeSocket.last.drop();
    await link.idle();
    assert.equal(timers.pendingDelays()[0], 1000);
  });

  test('replaces a connection on which nothing arrived for a minute', async () => {
    const { link, timers } = await makeLink();
    const ws = await join(link);
    await timers.advance(WATCHDOG_MS - 1000);
    await fromDesktop(link, { tabs: ['Cursor'] }, ws);  // life: the minute starts again
    await timers.advance(WATCHDOG_MS - 1);
    assert.equal(FakeSocket.all.length, 1);
    assert.equal(link.state, 'connected');
    await timers.advance(1);
    assert.ok(ws.closed);
    assert.equal(link.state, 'reconnecting');
    await timers.advance(1000);
    assert.equal(FakeSocket.all.length, 2);
  });

  test('pings the relay while joined, and a quiet connection that answers stays up', async () => {
    const { link, timers } = await makeLink();
    const ws = await join(link);
    const pings = () => ws.sent.filter((t) => t === '{"type":"ping"}').length;
    for (let round = 1; round <= 4; ++round) {
      await timers.advance(KEEPALIVE_MS);
      assert.equal(pings(), round);
      ws.receive({ type: 'pong' });
      await link.idle();
    }
    assert.equal(FakeSocket.all.length, 1, 'four quiet minutes answered by pongs keep the one connection');
    assert.equal(link.state, 'connected');
    ws.drop();
    await link.idle();
    await timers.advance(KEEPALIVE_MS);
    assert.equal(pings(), 4, 'no ping on a dropped connection');
  });

  test('prompts wait for the computer and go out in order', async () => {
    const { link, of } = await makeLink();
    link.sendPrompt('p1', 'Cursor', 'first');
    const ws = await join(link, 1);
    link.sendPrompt('p2', 'Cursor', 'second');
    await link.idle();
    assert.deepEqual(of('onPromptSent'), []);
    ws.receive({ type: 'peer_joined' });
    await link.idle();
    const prompts = (await sentRecords(ws)).filter((r) => 'text' in r);
    assert.deepEqual(prompts, [{ target: 'Cursor', text: 'first' }, { target: 'Cursor', text: 'second' }]);
    assert.deepEqual(of('onPromptSent').flat(), ['p1', 'p2']);
  });

  test('passes permission cards, activity and the computer\'s capabilities on, and sends answers', async () => {
    const { link, of } = await makeLink();
    const ws = await join(link);
    const perm = { id: 'P1', tool: 'Bash', detail: 'npm test', target: 'Claude', options: [] };
    const question = { id: 'Q1', tool: 'Question', detail: 'Which?', target: 'Claude',
                       options: [{ desc: 'all', label: 'ctest' }] };
    await fromDesktop(link, { perms: [perm, question] });
    await fromDesktop(link, { perms: [] });
    await fromDesktop(link, { status: { Claude: { activity: 'Running command', since: 17.5, partial: 'so far' } } });
    await fromDesktop(link, { desktopCaps: ['chunks', 'perms', 'push'], vapidKey: 'BKEY' });
    assert.deepEqual(of('onPerms'), [[[perm, { ...question, options: [{ label: 'ctest', desc: 'all' }] }]], [[]]]);
    assert.deepEqual([...of('onStatus')[0][0]], [['Claude', { activity: 'Running command', since: 17.5, partial: 'so far' }]]);
    assert.deepEqual(of('onDesktopCaps'), [[{ caps: ['chunks', 'perms', 'push'], vapidKey: 'BKEY' }]]);
    assert.equal(link.vapidKey, 'BKEY');
    assert.equal(await link.permAnswer('Q1', '__other__:both'), true);
    await link.pushSubscribe({ endpoint: 'https://push.example/x', expirationTime: null, keys: { p256dh: 'PK', auth: 'AU' } });
    await link.pushUnsubscribe('https://push.example/x');
    assert.deepEqual((await sentRecords(ws)).slice(1), [
      { decision: '__other__:both', permAnswer: 'Q1' },
      { pushSubscribe: { endpoint: 'https://push.example/x', keys: { auth: 'AU', p256dh: 'PK' } } },
      { pushUnsubscribe: 'https://push.example/x' },
    ]);
    // With the computer gone an answer would reach nobody: nothing is sent and the caller hears so.
    ws.receive({ type: 'peer_left' });
    await link.idle();
    const before = ws.sent.length;
    assert.equal(await link.permAnswer('P1', 'allow'), false);
    assert.equal(ws.sent.length, before);
  });
});

describe('images', () => {
  beforeEach(() => FakeSocket.reset());

  async function attachLink() {
    const made = await makeLink();
    const ws = await join(made.link);
    await fromDesktop(made.link, { desktopCaps: ['chunks', 'attach'] });
    return { ...made, ws };
  }

  test('a small image goes as one record with its digest, and the answer settles it', async () => {
    const { link, ws, of } = await attachLink();
    const bytes = new TextEncoder().encode('abc');
    link.sendAttach('L1', 'Claude', 'look', [{ name: 'a.png', bytes }]);
    await link.idle();
    const [record] = (await sentRecords(ws)).filter((r) => 'attach' in r);
    assert.deepEqual(record.attach.images, [{
      b64: 'YWJj', name: 'a.png', sha256: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    }]);
    assert.equal(record.attach.target, 'Claude');
    assert.equal(record.attach.text, 'look');
    await fromDesktop(link, { received: 'SOMETHING-ELSE' });
    assert.deepEqual(of('onAttachResult'), []);
    await fromDesktop(link, { received: record.attach.id });
    assert.deepEqual(of('onAttachResult'), [['L1', null]]);
  });

  test('a large image goes in pieces of at most 320 KiB, no faster than 8 a second, resent without an answer', async () => {
    const { link, ws, of, timers } = await attachLink();
    const bytes = new Uint8Array(900 * 1024).map((_, i) => (i * 7) & 0xff);
    link.sendAttach('L2', 'Claude', 'big', [{ name: 'big.png', bytes }]);
    await link.idle();
    const sentAt = [];
    const watch = async (ms) => {
      for (let t = 0; t < ms; t += 5) {
        const before = ws.sent.length;
        await timers.advance(5);
        for (let i = before; i < ws.sent.length; ++i) sentAt.push(timers.now());
      }
    };
    await watch(2000);
    const chunks = (await sentRecords(ws)).filter((r) => 'chunkOf' in r);
    const count = chunks[0].count;
    assert.ok(count >= 4, `${count} pieces`);
    assert.equal(chunks.length, count);
    for (const c of chunks) assert.ok(new TextEncoder().encode(c.piece).length <= 320 * 1024);
    const whole = JSON.parse(chunks.map((c) => c.piece).join(''));
    assert.equal(whole.attach.images[0].b64, Buffer.from(bytes).toString('base64'));
    // Pacing: the frames sent as time passed are at least 125 ms apart.
    assert.equal(sentAt.length, count - 1);
    for (let i = 1; i < sentAt.length; ++i) assert.ok(sentAt[i] - sentAt[i - 1] >= FRAME_INTERVAL_MS);
    // No answer: the whole record again after 30 s, at most MAX_TRIES sends in all.
    await timers.advance(RECEIVED_TIMEOUT_MS);
    await watch(2000);
    const again = (await sentRecords(ws)).filter((r) => 'chunkOf' in r);
    assert.equal(again.length, 2 * count);
    assert.equal(again[count].chunkOf, chunks[0].chunkOf);
    assert.deepEqual(of('onAttachResult'), []);
    for (let i = 2; i < MAX_TRIES; ++i) {
      await fromDesktop(link, { tabs: ['Claude'] }, ws);  // the computer is alive, only silent about the images
      await timers.advance(RECEIVED_TIMEOUT_MS);
      await watch(2000);
    }
    assert.equal((await sentRecords(ws)).filter((r) => 'chunkOf' in r).length, MAX_TRIES * count);
    await timers.advance(RECEIVED_TIMEOUT_MS);
    assert.equal(of('onAttachResult').length, 1);
    assert.equal(of('onAttachResult')[0][0], 'L2');
    assert.match(of('onAttachResult')[0][1], /did not confirm/);
  });

  test('the computer\'s refusal and a computer without images are reported', async () => {
    const { link, ws, of } = await attachLink();
    link.sendAttach('L3', 'Claude', '', [{ name: 'x.png', bytes: new Uint8Array([1, 2]) }]);
    await link.idle();
    const [record] = (await sentRecords(ws)).filter((r) => 'attach' in r);
    await fromDesktop(link, { error: 'digest mismatch', received: record.attach.id });
    assert.deepEqual(of('onAttachResult'), [['L3', 'digest mismatch']]);

    const other = await makeLink();
    await join(other.link);
    other.link.sendAttach('L4', 'Claude', '', [{ name: 'x.png', bytes: new Uint8Array([1]) }]);
    await other.link.idle();
    assert.equal(other.of('onAttachResult')[0][0], 'L4');
    assert.match(other.of('onAttachResult')[0][1], /does not take images/);
  });

  test('a record half sent when the connection drops is sent from its first piece again', async () => {
    const { link, ws, timers } = await attachLink();
    link.sendAttach('L5', 'Claude', '', [{ name: 'b.png', bytes: new Uint8Array(700 * 1024) }]);
    await link.idle();
    await timers.advance(FRAME_INTERVAL_MS);
    const before = (await sentRecords(ws)).filter((r) => 'chunkOf' in r);
    assert.ok(before.length >= 1 && before.length < before[0].count);
    ws.drop();
    await timers.advance(1000);
    const ws2 = await join(link);
    await timers.advance(2000);
    const after = (await sentRecords(ws2)).filter((r) => 'chunkOf' in r);
    assert.deepEqual(after.map((c) => c.index), [...Array(before[0].count).keys()]);
  });
});
