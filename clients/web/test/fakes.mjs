// Stand-ins for the browser's WebSocket, timers and storage, for the link and
// conversation tests.

// Timers on a clock that moves only when told. `advance` runs every timer that
// falls due, in time order, letting the code's promises settle after each.
export class FakeTimers {
  #now = 1_000_000;
  #next = 1;
  #pending = new Map();  // id -> {at, fn}

  constructor(settle = async () => {}) {
    this.settle = settle;
  }

  now = () => this.#now;
  setTimeout = (fn, ms) => {
    const id = this.#next++;
    this.#pending.set(id, { at: this.#now + Math.max(0, ms), fn });
    return id;
  };
  clearTimeout = (id) => {
    this.#pending.delete(id);
  };

  // Delays of the timers now pending, from now, soonest first.
  pendingDelays() {
    return [...this.#pending.values()].map((t) => t.at - this.#now).sort((a, b) => a - b);
  }

  async advance(ms) {
    const end = this.#now + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.#pending) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      this.#pending.delete(due[0]);
      this.#now = due[1].at;
      due[1].fn();
      await this.settle();
    }
    this.#now = end;
    await this.settle();
  }
}

// A WebSocket the test drives: `open()`, `receive(envelope)`, `drop()`; what
// the code sent is in `sent`.
export class FakeSocket {
  static all = [];

  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    FakeSocket.all.push(this);
  }

  static reset() {
    FakeSocket.all = [];
  }

  static get last() {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }

  send(text) {
    if (this.closed) throw new Error('closed');
    this.sent.push(text);
  }

  close() {
    this.closed = true;
  }

  open() {
    this.onopen?.();
  }

  receive(envelope) {
    this.onmessage?.({ data: typeof envelope === 'string' ? envelope : JSON.stringify(envelope) });
  }

  drop() {
    this.closed = true;
    this.onclose?.({ code: 1006 });
  }
}

// localStorage with an optional quota in characters (keys and values).
export class MemoryStorage {
  #items = new Map();

  constructor(quota = Infinity) {
    this.quota = quota;
  }

  get length() {
    return this.#items.size;
  }

  key(i) {
    return [...this.#items.keys()][i] ?? null;
  }

  getItem(key) {
    return this.#items.has(key) ? this.#items.get(key) : null;
  }

  setItem(key, value) {
    const v = String(value);
    let used = key.length + v.length;
    for (const [k, old] of this.#items) if (k !== key) used += k.length + old.length;
    if (used > this.quota) throw new Error('QuotaExceededError');
    this.#items.set(key, v);
  }

  removeItem(key) {
    this.#items.delete(key);
  }
}
