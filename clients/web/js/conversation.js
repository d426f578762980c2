// What the phone shows, per tab: the conversation (kept across reloads), the
// running turn's activity and partial reply, and the open permission cards.
// No DOM and no sockets: app.js draws it, link.js feeds it.
//
// Entry roles:
//   prompt       sent from this phone (local id, state sending | sent | failed)
//   reply        a reply to this phone's prompt
//   desk-prompt  a prompt typed at the computer
//   desk-reply   a reply that follows a desk prompt (until the phone speaks again)

export const STORE_KEY = 'deskwave.conversation';
export const MAX_PER_TAB = 200;
// Reply ids remembered beyond the entries kept, so that an old reply sent again
// is not shown a second time after its entry was dropped.
export const MAX_SEEN = 2000;

const fold = (name) => String(name).toLowerCase();

export class Conversation {
  #storage;
  #max;
  #tabs = [];
  #entries = new Map();  // tab -> [entry], oldest first
  #seen = new Set();     // reply ids shown, oldest first (a Set keeps insertion order)
  #status = new Map();   // tab -> {activity, since, partial?}
  #perms = [];           // open cards: {id, tool, detail, target, options, answered}
  #nextLocal = 1;
  #listeners = new Set();

  constructor(storage, { maxPerTab = MAX_PER_TAB } = {}) {
    this.#storage = storage;
    this.#max = maxPerTab;
    this.#load();
  }

  // fn() after every change.
  subscribe(fn) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  get tabs() {
    return [...this.#tabs];
  }

  // The tab a target belongs to: a known tab of the same name in any letter
  // case, else the target itself.
  tabFor(target) {
    const t = String(target);
    return this.#tabs.find((tab) => fold(tab) === fold(t)) ?? t;
  }

  setTabs(tabs) {
    const next = [...new Set(tabs.map(String))];
    if (next.length === this.#tabs.length && next.every((t, i) => t === this.#tabs[i])) return;
    this.#tabs = next;
    this.#changed(true);
  }

  entries(tab) {
    return [...(this.#entries.get(this.tabFor(tab)) ?? [])];
  }

  // A prompt sent from this phone; returns its local id.
  addPrompt(tab, text, { images = 0 } = {}) {
    const id = `local-${Date.now().toString(36)}-${this.#nextLocal++}`;
    const entry = { id, role: 'prompt', text: String(text), state: 'sending', time: Date.now() };
    if (images > 0) entry.images = images;
    this.#push(this.tabFor(tab), entry);
    this.#changed(true);
    return id;
  }

  // sending -> sent | failed (error: a short reason shown with it).
  setPromptState(localId, state, error = null) {
    for (const list of this.#entries.values()) {
      const entry = list.find((e) => e.id === localId);
      if (!entry) continue;
      entry.state = state;
      if (error) entry.error = String(error);
      else delete entry.error;
      this.#changed(true);
      return true;
    }
    return false;
  }

  // A reply or desk prompt from the computer ({id, target, text, role}). False
  // when that id was shown before (also before a reload).
  addItem({ id, target, text, role }) {
    if (this.#seen.has(id)) return false;
    this.#remember(id);
    const tab = this.tabFor(target);
    const list = this.#entries.get(tab) ?? [];
    const last = list[list.length - 1];
    let kind;
    if (role === 'user') kind = 'desk-prompt';
    else kind = last && (last.role === 'desk-prompt' || last.role === 'desk-reply') ? 'desk-reply' : 'reply';
    this.#push(tab, { id: String(id), role: kind, text: String(text), time: Date.now() });
    this.#changed(true);
    return true;
  }

  hasSeen(id) {
    return this.#seen.has(id);
  }

  // Activity of running turns: a Map (or object) TAB -> {activity, since, partial?}.
  setStatus(status) {
    const next = new Map();
    const items = status instanceof Map ? status.entries() : Object.entries(status ?? {});
    for (const [tab, value] of items) next.set(this.tabFor(tab), value);
    this.#status = next;
    this.#changed(false);
  }

  // {activity, since, partial?} of `tab`'s running turn, or null.
  status(tab) {
    return this.#status.get(this.tabFor(tab)) ?? null;
  }

  // The whole list of open cards; a card answered here stays marked answered
  // while the computer still lists it.
  setPerms(perms) {
    const answered = new Set(this.#perms.filter((p) => p.answered).map((p) => p.id));
    this.#perms = perms.map((p) => ({ ...p, answered: answered.has(p.id) }));
    this.#changed(false);
  }

  perms() {
    return this.#perms.map((p) => ({ ...p }));
  }

  markAnswered(permId) {
    const card = this.#perms.find((p) => p.id === permId);
    if (!card) return;
    card.answered = true;
    this.#changed(false);
  }

  // Everything, for "Forget this computer" (storage is cleared by pairing.js).
  clear() {
    this.#tabs = [];
    this.#entries.clear();
    this.#seen.clear();
    this.#status.clear();
    this.#perms = [];
    this.#changed(false);
  }

  #push(tab, entry) {
    const list = this.#entries.get(tab) ?? [];
    list.push(entry);
    if (list.length > this.#max) list.splice(0, list.length - this.#max);
    this.#entries.set(tab, list);
  }

  #remember(id) {
    this.#seen.add(String(id));
    while (this.#seen.size > MAX_SEEN) this.#seen.delete(this.#seen.values().next().value);
  }

  #changed(persist) {
    if (persist) this.#save();
    for (const fn of this.#listeners) fn();
  }

  // Saved as one JSON value. When storage is full (long replies), the oldest
  // entries are left out of the saved copy, halving until it fits: the newest
  // part of the conversation survives a reload rather than none of it.
  #save() {
    if (!this.#storage) return;
    for (let keep = this.#max; keep >= 1; keep = Math.floor(keep / 2)) {
      const entries = {};
      for (const [tab, list] of this.#entries) entries[tab] = list.slice(-keep);
      const text = JSON.stringify({ v: 1, tabs: this.#tabs, entries: Object.entries(entries), seen: [...this.#seen] });
      try {
        this.#storage.setItem(STORE_KEY, text);
        return;
      } catch {
        // too large: try with fewer entries
      }
    }
    try {
      this.#storage.setItem(STORE_KEY, JSON.stringify({ v: 1, tabs: this.#tabs, entries: [], seen: [...this.#seen] }));
    } catch {
      // Nothing fits: the conversation lasts until the page is closed.
    }
  }

  #load() {
    let saved;
    try {
      saved = JSON.parse(this.#storage?.getItem(STORE_KEY) ?? 'null');
    } catch {
      return;
    }
    if (!saved || typeof saved !== 'object') return;
    if (Array.isArray(saved.tabs)) this.#tabs = saved.tabs.filter((t) => typeof t === 'string');
    if (Array.isArray(saved.seen)) for (const id of saved.seen) if (typeof id === 'string') this.#remember(id);
    if (!Array.isArray(saved.entries)) return;
    for (const pair of saved.entries) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string' || !Array.isArray(pair[1])) continue;
      const list = pair[1].filter((e) => e && typeof e.id === 'string' && typeof e.text === 'string' &&
                                         ['prompt', 'reply', 'desk-prompt', 'desk-reply'].includes(e.role));
      // A prompt still waiting when the page went away was never sent.
      for (const e of list) if (e.role === 'prompt' && e.state === 'sending') e.state = 'failed';
      this.#entries.set(pair[0], list.slice(-this.#max));
    }
  }
}
