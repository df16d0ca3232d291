// The cockpit page: one self-contained French document, its style and script
// inline. Every text that comes from a message is put in with textContent,
// so nothing in a message can become markup. Its refresh keeps what the
// person is doing: a state that brings nothing new changes nothing, and a new
// one keeps every card still listed (and those that left the list while the
// reader is away from the newest), the reader's place, a selection, the form
// and the focus.
#include "cli/cockpit.hpp"

namespace vorlane::server {

namespace {

// The whole client side of the cockpit, held as one compile-time string. A 3-second timer, and
// each send once it ends, call refresh, which posts the selected list and the shown cards' file
// names to /api/state; an answer identical to drawnState is dropped before parsing, otherwise
// render redraws from state. Choosing an agent redraws at once from the state already held, so
// renderMessages ignores places computed for another list. Gaps come from places: cards at 4 and 7
// give 7 - 4 - 1 = 2 missing messages. The PAGE delimiter is needed because the script itself
// contains a parenthesis followed by a quote, which would end a plain raw string.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vorlane — cockpit</title>
<style>
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    background: #0e0e1a; color: #e8e8f0; font: 14px/1.45 system-ui, sans-serif;
    display: grid; grid-template-rows: auto 1fr; grid-template-columns: 238px 1fr; height: 100vh;
  }
  header {
    grid-column: 1 / 3; display: flex; align-items: baseline; gap: 14px;
    padding: 12px 18px; background: #16162a; border-bottom: 1px solid #2a2a4a;
  }
  header h1 { margin: 0; font-size: 19px; }
  header .subtitle { color: #9a9ab5; }
  header .me { margin-left: auto; color: #9a9ab5; }
  select, input, textarea, button {
    background: #1e1e38; color: #e8e8f0; border: 1px solid #2a2a4a; border-radius: 8px; font: inherit; padding: 6px 9px;
  }
  aside { background: #16162a; border-right: 1px solid #2a2a4a; overflow-y: auto; padding: 12px; }
  aside h2 { margin: 0 0 8px; font-size: 13px; color: #9a9ab5; text-transform: uppercase; letter-spacing: .06em; }
  #agents { list-style: none; margin: 0; padding: 0; }
  .agent { display: flex; align-items: center; gap: 9px; padding: 7px 8px; border-radius: 9px; cursor: pointer; }
  .agent:hover { background: #1e1e38; }
  .agent.selected { background: #1e1e38; outline: 1px solid #7c5cff; }
  .dot { width: 10px; height: 10px; border-radius: 50%; flex: none; }
  .names { flex: 1; min-width: 0; }
  .names .sub { color: #9a9ab5; font-size: 12px; }
  .badge { background: #7c5cff; color: #fff; border-radius: 10px; padding: 0 7px; font-size: 12px; }
  main { display: flex; flex-direction: column; min-height: 0; }
  #tabs { display: flex; gap: 6px; padding: 10px 16px 0; }
  .tab { border-radius: 8px 8px 0 0; cursor: pointer; }
  .tab.active { border-color: #7c5cff; color: #fff; }
  #messages { flex: 1; overflow-y: auto; overflow-anchor: none; padding: 14px 16px; display: flex; flex-direction: column; gap: 10px; }
  .msg { background: #1e1e38; border: 1px solid #2a2a4a; border-radius: 12px; padding: 9px 12px; max-width: 72%; align-self: flex-start; }
  .msg.mine { align-self: flex-end; border-color: #7c5cff; }
  .msg .head { display: flex; gap: 10px; font-size: 12px; color: #9a9ab5; }
  .msg .from { color: #00d4c8; font-weight: 600; }
  .msg .subject { font-weight: 600; margin-top: 3px; }
  .msg .body { white-space: pre-wrap; margin-top: 3px; overflow-wrap: anywhere; }
  .empty { color: #9a9ab5; margin: auto; }
  .older, .gap { color: #9a9ab5; font-size: 12px; text-align: center; overflow-wrap: anywhere; }
  .gap { border-top: 1px dashed #2a2a4a; border-bottom: 1px dashed #2a2a4a; padding: 4px 0; }
  #composer { display: grid; grid-template-columns: auto 1fr auto; gap: 8px; padding: 12px 16px; background: #16162a; border-top: 1px solid #2a2a4a; align-items: start; }
  #composer .to { color: #9a9ab5; padding-top: 7px; }
  #composer textarea { grid-column: 1 / 3; min-height: 64px; resize: vertical; }
  #send { background: #7c5cff; border-color: #7c5cff; color: #fff; cursor: pointer; align-self: end; }
  #send:disabled { opacity: .6; cursor: wait; }
  #refusal { grid-column: 1 / 4; margin: 0; color: #ff6b6b; overflow-wrap: anywhere; }
</style>
</head>
<body>
<header>
  <h1>🎻 Vorlane</h1>
  <span class="subtitle">cockpit d'orchestration multi-agent</span>
  <label class="me">je suis <select id="me"></select></label>
</header>
<aside>
  <h2>Agents</h2>
  <ul id="agents"></ul>
</aside>
<main>
  <nav id="tabs"></nav>
  <section id="messages"></section>
  <form id="composer">
    <span class="to">→ <span id="target">Chat global</span></span>
    <input id="subject" name="subject" placeholder="sujet" value="message">
    <span></span>
    <textarea id="body" name="body" placeholder="votre message…"></textarea>
    <button id="send" type="submit">Envoyer</button>
    <p id="refusal" role="alert" hidden></p>
  </form>
</main>
<script>
"use strict";
const KIND_COLOURS = { Cloud: "#7c5cff", Local: "#00d4c8", GpuWorker: "#ff9f43" };
const GLOBAL = "GLOBAL";
let state = null;
let selection = GLOBAL;
let meFilled = false;
// The state's text as last drawn, the selection whose list is shown, what the
// agent column was drawn from, and how many state answers the page has
// taken in.
let drawnState = null;
let shownSelection = null;
let drawnAgents = null;
let refreshes = 0;

const byId = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The message id is a time in nanoseconds since the epoch.
function when(date) {
  if (!/^[0-9]+$/.test(date)) return "";
  const shown = new Date(Number(BigInt(date) / 1000000n));
  return isNaN(shown.getTime()) ? "" : shown.toLocaleString("fr-FR");
}

function select(id) {
  selection = id;
  render();
}

function renderAgents() {
  const drawn = JSON.stringify([state.agents, selection]);
  if (drawn === drawnAgents) return;
  drawnAgents = drawn;
  const list = byId("agents");
  list.replaceChildren();
  for (const a of state.agents) {
    const item = el("li", a.id === selection ? "agent selected" : "agent");
    item.dataset.id = a.id;
    const dot = el("span", "dot");
    dot.style.background = KIND_COLOURS[a.kind] || "#888";
    const names = el("div", "names");
    names.append(el("div", "id", a.id),
                 el("div", "sub", (a.model === null ? a.kind : a.model) + (a.free ? " · gratuit" : " · forfait")));
    item.append(dot, names);
    if (a.inbox > 0) item.append(el("span", "badge", String(a.inbox)));
    item.addEventListener("click", () => select(a.id));
    list.append(item);
  }
}

function renderTabs() {
  const tabs = byId("tabs");
  tabs.replaceChildren();
  const global = el("button", selection === GLOBAL ? "tab active" : "tab", "📢 Chat global");
  global.type = "button";
  global.addEventListener("click", () => select(GLOBAL));
  tabs.append(global);
  if (selection !== GLOBAL) {
    const direct = el("button", "tab active", "✉ " + selection);
    direct.type = "button";
    tabs.append(direct);
  }
}

// A card shows its message as the state gives it: a file rewritten in
// place is the same card, drawn again with its new text.
function fillCard(node, m) {
  const text = JSON.stringify([m.from, m.subject, m.body, m.date]);
  if (node.dataset.text === text) return;
  node.dataset.text = text;
  const head = el("div", "head");
  head.append(el("span", "from", m.from === "" ? "?" : m.from), el("span", "date", when(m.date)));
  const parts = [head];
  if (m.subject !== "") parts.push(el("div", "subject", m.subject));
  parts.push(el("div", "body", m.body));
  node.replaceChildren(...parts);
}

// A message file's date: its name without ".md", after its last "-".
function dateOf(name) {
  const stem = name.endsWith(".md") ? name.slice(0, -3) : name;
  return stem.slice(stem.lastIndexOf("-") + 1);
}

// The order of a list: by date, then by file name; no two files share a name.
function compareNames(a, b) {
  const da = dateOf(a), db = dateOf(b);
  if (da !== db) return da < db ? -1 : 1;
  return a === b ? 0 : (a < b ? -1 : 1);
}

// Where the messages a list does not show can be read.
function whereToRead(one) {
  const head = one ? " : il reste" : " : ils restent";
  if (selection === GLOBAL) return head + " dans le dossier bus/global de l'espace de travail.";
  return head + " dans le dossier bus de l'espace de travail ; « vorlane inbox " + selection +
         " » liste les messages non lus de " + selection + ".";
}

// What the page says of the messages of the list it does not show: how
// many (at least, when the agent's sent messages may reach further back
// than the state looked), and where to read them.
function olderText(count, atLeast) {
  if (count === 0)
    return "Des messages plus anciens envoyés par " + selection + " ne sont peut-être pas affichés" + whereToRead(false);
  if (count === 1) return (atLeast ? "Au moins 1" : "1") + " message plus ancien n'est pas affiché" + whereToRead(true);
  return (atLeast ? "Au moins " : "") + count.toLocaleString("fr-FR") + " messages plus anciens ne sont pas affichés" +
         whereToRead(false);
}

// What the page says where messages are missing between two cards: how
// many when the state counts them exactly.
function gapText(count) {
  if (count === null) return "Des messages ne sont peut-être pas affichés ici" + whereToRead(false);
  if (count === 1) return "1 message n'est pas affiché ici" + whereToRead(true);
  return count.toLocaleString("fr-FR") + " messages ne sont pas affichés ici" + whereToRead(false);
}

// How many cards that left the state the page keeps for a reader away from
// the newest message, before the oldest of them go.
const KEPT_CARDS = 1000;

function holdsSelection(node) {
  const chosen = getSelection();
  return chosen.rangeCount > 0 && (node.contains(chosen.anchorNode) || node.contains(chosen.focusNode));
}

// How many cards the page asks the server to place, at most, and how many
// bytes their names may take: the request stays well within what the
// server reads, whatever the files are named.
const ASKED_NAMES = 4096;
const ASKED_BYTES = 256 * 1024;

// The file names of the cards shown, the newest ones within the bounds
// above, as the next state is asked for: the server says where each stands
// in the list's order.
function shownNames() {
  const cards = [...byId("messages").children].filter((c) => c.dataset.name !== undefined);
  const encoder = new TextEncoder();
  const names = [];
  let bytes = 0;
  for (let i = cards.length - 1; i >= 0 && names.length < ASKED_NAMES; i -= 1) {
    const name = cards[i].dataset.name;
    bytes += encoder.encode(JSON.stringify(name)).length + 1;
    if (bytes > ASKED_BYTES) break;
    names.push(name);
  }
  return names;
}

// The line said above a card where messages are missing before it, kept
// while it says the same.
const gapLines = new WeakMap();

// The list of the selection, oldest first. A card stays in place for as long
// as its message is listed, and one whose message the state no longer holds
// (an older one that left its window) stays too while the reader is away
// from the newest message or has text of it selected, so that what they
// read, and a selection in it, stays where it was. A list just chosen starts
// afresh: nothing of another list is ever shown in it. The list follows new
// messages only when the reader was at the newest one (or has just chosen
// the list), and otherwise the first card in view keeps its place on the
// screen. Every card has its place in the list's order, counted afresh with
// each state: a listed one from the state's count of older messages, a kept
// one from the server's answer for its file. Above the cards, how many older
// messages are not shown; between two, how many are missing there, a
// message that landed late among them included.
function renderMessages(chosen) {
  const me = byId("me").value;
  const messages = selection === GLOBAL ? state.global : (state.direct[selection] || []);
  const older = (selection === GLOBAL ? state.older.global : state.older.direct[selection]) || 0;
  const atLeast = selection !== GLOBAL && state.older.at_least.includes(selection);
  const places = state.places && state.places.list === selection ? state.places : null;
  const below = new Map(places ? Object.entries(places.below) : []);
  const floorFrom = places ? places.floor_from : null;
  // A card is its message file, known by its name; the text is its key only
  // in an answer that names no file.
  const listNames = state.names ? (selection === GLOBAL ? state.names.global : state.names.direct[selection]) : null;
  const box = byId("messages");
  if (chosen) box.replaceChildren();
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 2;
  const top = box.getBoundingClientRect().top;
  const shownCards = [...box.children].filter((c) => c.dataset.key !== undefined);
  const anchor = shownCards.find((c) => c.getBoundingClientRect().bottom > top);
  const anchorTop = anchor ? anchor.getBoundingClientRect().top : 0;

  const shown = new Map();
  for (const c of shownCards) {
    if (!shown.has(c.dataset.key)) shown.set(c.dataset.key, []);
    shown.get(c.dataset.key).push(c);
  }
  const keys = messages.map((m, i) => listNames && typeof listNames[i] === "string"
                                          ? "f:" + listNames[i] : "t:" + JSON.stringify([m.from, m.subject, m.body, m.date]));
  // Where each card stands: how many of the list's messages come before it.
  const place = new Map();
  const cards = messages.map((m, i) => {
    const kept = shown.get(keys[i]);
    const node = kept && kept.length > 0 ? kept.shift() : el("div", "msg");
    // Written only when new: a state that changes nothing changes nothing on the page.
    fillCard(node, m);
    if (node.dataset.key !== keys[i]) node.dataset.key = keys[i];
    if (keys[i].startsWith("f:") && node.dataset.name !== listNames[i]) node.dataset.name = listNames[i];
    node.classList.toggle("mine", m.from === me);
    place.set(node, older + i);
    return node;
  });
  // The cards the state no longer holds that stay, in the order shown.
  const listed = new Set(cards);
  let kept = shownCards.filter((c) => !listed.has(c) && (!(chosen || atEnd) || holdsSelection(c)));
  while (kept.length > KEPT_CARDS) {
    const oldest = kept.findIndex((c) => !holdsSelection(c));
    if (oldest < 0) break;
    kept.splice(oldest, 1);
  }
  for (const c of kept) if (below.has(c.dataset.name)) place.set(c, below.get(c.dataset.name));

  // Each one before the first listed card that comes after it in the list's order.
  const comesBefore = (a, b) => a.dataset.name !== undefined && b.dataset.name !== undefined &&
                                compareNames(a.dataset.name, b.dataset.name) < 0;
  const ordered = [];
  let k = 0;
  for (const c of cards) {
    while (k < kept.length && comesBefore(kept[k], c)) ordered.push(kept[k++]);
    ordered.push(c);
  }
  while (k < kept.length) ordered.push(kept[k++]);

  // Between two cards, the messages whose place lies between theirs; none
  // between two the state lists, for its list is whole. Where the senders
  // of older messages are not all known, a count reaching below the date
  // from which they are is only a floor, and the line says "peut-être".
  const withGaps = [];
  let before = null;
  for (const c of ordered) {
    if (before !== null && !(listed.has(before) && listed.has(c))) {
      const from = place.get(before), to = place.get(c);
      const known = from !== undefined && to !== undefined &&
                    !(floorFrom !== null && !(before.dataset.name !== undefined &&
                                              compareNames(before.dataset.name, floorFrom) >= 0));
      const count = known ? to - from - 1 : null;
      if (count === null || count > 0) {
        const text = gapText(count);
        let line = gapLines.get(c);
        if (!line) {
          line = el("div", "gap");
          gapLines.set(c, line);
        }
        if (line.textContent !== text) line.textContent = text;
        withGaps.push(line);
      }
    }
    withGaps.push(c);
    before = c;
  }

  // Above the first card, every message of the list before it.
  const first = ordered.length > 0 ? place.get(ordered[0]) : older;
  const hidden = first !== undefined ? first : Math.max(0, older - kept.length);
  const nodes = [];
  if (hidden > 0 || atLeast) {
    const line = box.firstElementChild && box.firstElementChild.className === "older"
                     ? box.firstElementChild : el("div", "older");
    const text = olderText(hidden, atLeast);
    if (line.textContent !== text) line.textContent = text;
    nodes.push(line);
  }
  nodes.push(...withGaps);
  if (nodes.length === 0) {
    if (!(box.children.length === 1 && box.firstElementChild.className === "empty"))
      box.replaceChildren(el("div", "empty", "aucun message — écris le premier"));
  } else {
    const keep = new Set(nodes);
    for (const c of [...box.children]) if (!keep.has(c)) c.remove();
    let at = box.firstElementChild;
    for (const c of nodes) {
      if (c === at) at = at.nextElementSibling;
      else box.insertBefore(c, at);
    }
  }

  if (chosen || atEnd) box.scrollTop = box.scrollHeight;
  else if (anchor && anchor.isConnected) box.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
}

function render() {
  const target = selection === GLOBAL ? "Chat global" : selection;
  if (byId("target").textContent !== target) byId("target").textContent = target;
  if (state === null) return;
  const chosen = selection !== shownSelection;
  shownSelection = selection;
  renderAgents();
  if (chosen) renderTabs();
  renderMessages(chosen);
}

function fillMe() {
  const me = byId("me");
  for (const a of state.agents) me.append(new Option(a.id, a.id));
  me.value = "zudar";
  meFilled = true;
}

// One fetch of the state at a time: a tick that comes while an answer is
// still on its way is skipped; a refresh asked after a post runs once it ends.
let fetching = false;
let again = false;

async function refresh(wanted) {
  if (fetching) {
    if (wanted) again = true;
    return;
  }
  fetching = true;
  try {
    const reply = await fetch("/api/state", {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ list: selection, names: shownNames() }),
    });
    if (reply.ok) {
      const text = await reply.text();
      if (text !== drawnState) {
        state = JSON.parse(text);
        drawnState = text;
        if (!meFilled) fillMe();
        render();
      }
      refreshes += 1;
    }
  } catch (e) {
    // The next refresh tries again.
  } finally {
    fetching = false;
  }
  if (again) {
    again = false;
    refresh(true);
  }
}

// Why the server did not take a message, in its own words: the "err" of a
// JSON answer, else the answer's text.
async function refusalOf(reply) {
  const text = await reply.text().catch(() => "");
  if ((reply.headers.get("Content-Type") || "").startsWith("application/json")) {
    try {
      const answer = JSON.parse(text);
      if (answer && typeof answer.err === "string") return answer.err;
    } catch (e) {
      // Shown as it came.
    }
  }
  return text.trim() !== "" ? text : "envoi refusé par le cockpit (" + reply.status + ")";
}

// Shown as text: nothing in the server's answer becomes markup.
function showRefusal(text) {
  const line = byId("refusal");
  line.textContent = text;
  line.hidden = text === "";
}

// The text area is emptied only once the server has taken the message: a
// refused or lost send leaves what the person wrote where it was, with the
// reason beside the form. One send at a time: the button is disabled until
// the answer comes, so a double click, or Enter pressed again, sends once.
let sending = false;
byId("composer").addEventListener("submit", async (event) => {
  event.preventDefault();
  if (sending) return;
  sending = true;
  byId("send").disabled = true;
  const body = byId("body").value;
  const form = new URLSearchParams();
  form.set("from", byId("me").value);
  form.set("to", selection);
  form.set("subject", byId("subject").value || "message");
  form.set("body", body);
  showRefusal("");
  try {
    const reply = await fetch("/api/send", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
    });
    if (reply.ok) {
      // What was typed while the message was on its way stays.
      if (byId("body").value === body) byId("body").value = "";
    } else {
      showRefusal(await refusalOf(reply));
    }
  } catch (e) {
    showRefusal("envoi impossible : le cockpit ne répond pas");
  } finally {
    sending = false;
    byId("send").disabled = false;
  }
  refresh(true);
});
byId("me").addEventListener("change", render);

render();
refresh(true);
setInterval(() => refresh(false), 3000);
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// without copying; route still makes its own std::string, because a Response is given its body as
// one. The view's length was measured up to the first NUL character, so a NUL put into the page
// would silently cut off the rest. The text holds accents, arrows and emoji as raw characters, and
// route announces it as UTF-8, so this source has to stay encoded that way for the browser to show
// them correctly.
std::string_view page() { return kPage; }

}  // namespace vorlane::server
