import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { deriveKey, open, seal } from '../js/crypto.js';
import {
  ackPayload, ChunkAssembler, classify, decodeChunk, decodeInbound, encodeJoin, encodeOutbound, peersOf, promptPayload,
  replyPayload, tabsPayload,
} from '../js/wire.js';
import { SEALED, SEALED_SECRET } from './vectors.mjs';

describe('envelopes', () => {
  test('outgoing records are the desktop\'s bytes', () => {
    const cases = [
      // RelayWireTest.OutgoingRecordsAreCompactJson
      [encodeJoin('ab'), '{"roomId":"ab","type":"join"}'],
      [encodeOutbound('QQ=='), '{"data":"QQ==","type":"message"}'],
      [JSON.stringify(tabsPayload(['Cursor', 'Zed'])), '{"tabs":["Cursor","Zed"]}'],
      [JSON.stringify(replyPayload({ id: 'I', target: 'cursor', text: 't', role: 'assistant' })),
       '{"id":"I","isResponse":true,"role":"assistant","target":"cursor","text":"t"}'],
      // What the desktop's encodePromptPayload and encodeAckPayload write.
      [JSON.stringify(promptPayload('cursor', 'hi')), '{"target":"cursor","text":"hi"}'],
      [JSON.stringify(ackPayload('ID-1')), '{"ackId":"ID-1","chunks":true}'],
      [JSON.stringify(ackPayload('ID-1', false)), '{"ackId":"ID-1"}'],
      [JSON.stringify(ackPayload('')), '{"ackId":"","chunks":true}'],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });

  test('inbound envelopes decode strictly and ignore unknown keys', () => {
    // RelayWireTest.EnvelopesDecodeStrictlyAndIgnoreUnknownKeys
    const joined = decodeInbound('{"type":"joined"}');
    assert.deepEqual(joined, { type: 'joined' });
    assert.equal(peersOf(joined), 0, 'absent peers: no one else is there');
    assert.deepEqual(decodeInbound('{"type":"message","data":"QQ==","peers":2,"x":{}}'),
                     { type: 'message', data: 'QQ==', peers: 2 });
    assert.deepEqual(decodeInbound('{"type":"peer_left","data":null,"peers":null}'), { type: 'peer_left' });
    for (const bad of ['{"data":"x"}', '{"type":1}', '{"type":"joined","peers":"2"}', '{"type":"message","data":5}',
                       '[]', '{', '', 'null', '"message"', '{"type":"joined","peers":1.5}'])
      assert.equal(decodeInbound(bad), null, bad);
  });
});

describe('payload records', () => {
  test('classified as acknowledgement, chunk, reply, prompt, then tabs', () => {
    // RelayWireTest.ClassifiesAcknowledgementThenReplyThenPrompt, plus what the phone reads.
    const kinds = [
      ['{"ackId":"A","target":"cursor","text":"x","id":"1","role":"user"}', 'ack'],
      ['{"id":"1","target":"cursor","text":"x","role":"assistant","isResponse":false}', 'reply'],
      ['{"target":"cursor","text":"x","extra":[1]}', 'prompt'],
      ['{"tabs":["Cursor"]}', 'tabs'],
      ['{"chunkOf":"I","index":0,"count":2,"piece":"{\\"id\\""}', 'chunk'],
      ['{"ackId":5}', 'unknown'],
      ['{"target":"cursor"}', 'unknown'],
      ['{"tabs":["Cursor",3]}', 'unknown'],
      ['not json', 'unknown'],
      ['["target","text"]', 'unknown'],
      ['', 'unknown'],
      ['null', 'unknown'],
    ];
    for (const [text, kind] of kinds) {
      assert.equal(classify(text).kind, kind, text);
      if (text !== '' && text !== 'not json') assert.equal(classify(JSON.parse(text)).kind, kind, `parsed ${text}`);
    }
    assert.deepEqual(classify('{"target":"Codex","text":"fix"}'), { kind: 'prompt', target: 'Codex', text: 'fix' });
    assert.deepEqual(classify('{"ackId":"ID-1"}'), { kind: 'ack', ackId: 'ID-1', chunks: false });
    assert.deepEqual(classify('{"id":"I","target":"cursor","text":"t \u2026","role":"assistant","cut":true}'),
                     { kind: 'reply', id: 'I', target: 'cursor', text: 't \u2026', role: 'assistant', cut: true });
    assert.deepEqual(classify({ tabs: ['Cursor', 'Zed'] }), { kind: 'tabs', tabs: ['Cursor', 'Zed'] });
  });

  test('a prompt goes out and the desktop\'s frame comes in through seal and envelope', async () => {
    const key = await deriveKey(SEALED_SECRET);
    const frame = encodeOutbound(await seal(key, promptPayload('cursor', 'fix the build')));
    const sent = decodeInbound(frame);
    assert.equal(sent.type, 'message');
    assert.deepEqual(classify(await open(key, sent.data)), { kind: 'prompt', target: 'cursor', text: 'fix the build' });

    // The desktop's own sealed vector, as the relay forwards it.
    const received = decodeInbound(JSON.stringify({ type: 'message', data: SEALED }));
    assert.deepEqual(classify(await open(key, received.data)), { kind: 'prompt', target: 'cursor', text: 'hi' });
  });
});

describe('chunked replies', () => {
  // Splits like the desktop: pieces of the record text at character boundaries.
  const chunksOf = (id, record, size) => {
    const chars = [...record];
    const out = [];
    for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
    return out.map((piece, index) => JSON.stringify({ chunkOf: id, index, count: out.length, piece }));
  };

  test('come together in any order and once only', () => {
    const record = JSON.stringify(replyPayload({ id: 'ID', target: 'cursor', text: 'caf\u00e9 \u2603\u{1F600}'.repeat(9),
                                                 role: 'assistant' }));
    const parts = chunksOf('ID', record, 7).map((c) => classify(c));
    assert.ok(parts.length > 5);
    assert.ok(parts.every((p) => p.kind === 'chunk'));
    const assembler = new ChunkAssembler();
    let whole = null;
    for (const [i, part] of [...parts].reverse().entries()) {
      assert.equal(whole, null, 'complete before the last piece');
      whole = assembler.add(part);
      if (i === 0) assert.equal(assembler.add(part), null, 'a repeated piece is not a new one');
    }
    assert.equal(whole, record);
    assert.equal(classify(whole).kind, 'reply');
  });

  test('malformed chunks are refused and the assembler stays bounded', () => {
    // ReplyChunksTest.ChunksComeTogetherInAnyOrderAndStayBounded
    for (const bad of ['{"chunkOf":"X","index":2,"count":2,"piece":""}', '{"chunkOf":"X","index":0,"count":0,"piece":""}',
                       '{"chunkOf":"X","index":-1,"count":2,"piece":""}', '{"chunkOf":"X","index":0.5,"count":2,"piece":""}',
                       '{"ackId":"X"}'])
      assert.equal(decodeChunk(JSON.parse(bad)), null, bad);
    const bounded = new ChunkAssembler();
    for (let i = 0; i <= ChunkAssembler.MAX_OPEN; ++i)
      assert.equal(bounded.add({ of: `R${i}`, index: 0, count: 2, piece: 'a' }), null);
    assert.equal(bounded.add({ of: 'R0', index: 1, count: 2, piece: 'b' }), null, 'R0 was forgotten');
    assert.equal(bounded.add({ of: 'R2', index: 1, count: 2, piece: 'b' }), 'ab');
    assert.equal(bounded.add({ of: 'R9', index: 0, count: ChunkAssembler.MAX_PARTS + 1, piece: 'a' }), null);
    // A reply whose pieces would pass the size bound is dropped, not kept growing.
    const big = 'x'.repeat(ChunkAssembler.MAX_CHARS / 2 + 1);
    assert.equal(bounded.add({ of: 'B', index: 0, count: 3, piece: big }), null);
    assert.equal(bounded.add({ of: 'B', index: 1, count: 3, piece: big }), null);
    assert.equal(bounded.add({ of: 'B', index: 2, count: 3, piece: 'z' }), null, 'B was dropped');
  });
});

describe('records for phones that say what they understand', () => {
  test('outgoing records are written with sorted keys', async () => {
    const { attachPayload, capsPayload, chunkPayload, permAnswerPayload, pushSubscribePayload, pushUnsubscribePayload } =
        await import('../js/wire.js');
    const cases = [
      [capsPayload(['chunks', 'perms']), '{"caps":["chunks","perms"]}'],
      [permAnswerPayload('P', 'allow'), '{"decision":"allow","permAnswer":"P"}'],
      [attachPayload({ id: 'I', target: 'Claude', text: 't', images: [{ name: 'a.png', b64: 'QQ==', sha256: 'ab' }] }),
       '{"attach":{"id":"I","images":[{"b64":"QQ==","name":"a.png","sha256":"ab"}],"target":"Claude","text":"t"}}'],
      [pushSubscribePayload({ endpoint: 'https://p/x', expirationTime: null, keys: { p256dh: 'P', auth: 'A' } }),
       '{"pushSubscribe":{"endpoint":"https://p/x","keys":{"auth":"A","p256dh":"P"}}}'],
      [pushUnsubscribePayload('https://p/x'), '{"pushUnsubscribe":"https://p/x"}'],
      [chunkPayload('I', 1, 3, 'xy'), '{"chunkOf":"I","count":3,"index":1,"piece":"xy"}'],
    ];
    for (const [record, want] of cases) assert.equal(JSON.stringify(record), want);
  });

  test('the desktop\'s records are classified, malformed parts left out', () => {
    assert.deepEqual(classify('{"desktopCaps":["perms"]}'), { kind: 'desktopCaps', caps: ['perms'], vapidKey: null });
    assert.deepEqual(classify('{"perms":[{"id":"P","tool":"Bash","options":[{"label":"x"},3]},{"tool":"no id"}]}'),
                     { kind: 'perms', perms: [{ id: 'P', tool: 'Bash', detail: '', target: '', options: [{ label: 'x', desc: '' }] }] });
    const status = classify('{"status":{"__proto__":{"activity":"Thinking","since":1.5},"Bad":{"since":2}}}');
    assert.equal(status.kind, 'status');
    assert.deepEqual([...status.status], [['__proto__', { activity: 'Thinking', since: 1.5 }]]);
    assert.deepEqual(classify('{"received":"I","error":"bad digest"}'), { kind: 'received', id: 'I', error: 'bad digest' });
    // The older records keep their order: an ack with a "perms" key is still an ack.
    assert.equal(classify('{"ackId":"A","perms":[]}').kind, 'ack');
  });

  test('text is split between characters, never inside one', async () => {
    const { splitUtf8 } = await import('../js/wire.js');
    const bytes = (s) => new TextEncoder().encode(s).length;
    for (const [text, max] of [['abcdef', 4], ['éééé', 3], ['a😀b😀', 5], ['😀', 4], ['', 4]]) {
      const pieces = splitUtf8(text, max);
      assert.equal(pieces.join(''), text);
      for (const p of pieces) {
        assert.ok(bytes(p) <= max, `${JSON.stringify(p)} within ${max}`);
        assert.equal(new TextDecoder().decode(new TextEncoder().encode(p)), p, 'no lone surrogate');
      }
    }
  });
});
