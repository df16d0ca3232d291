// Texts shown by every view: errors bounded before display (or, in the
// views that show them whole, as received), cancellations
// recognised, markup escaping with the light **bold** of agent texts, and
// the page's clocks and money labels. Pure functions, no DOM.

// A path start: a drive letter with its separator, two backslashes, or one of
// the usual top folders of a personal or temporary path (case as written).
const PATH_START = String.raw`(?:[A-Za-z]:[\\/]|\\\\|/(?:home|mnt|Users|tmp|var|opt|etc)/)`;
// A credential word, also inside a longer word, with the value after it.
// Credential words in a row count as one ("Authorization: Bearer x"), so
// that the value after the last of them is hidden too.
const SECRET_RE = /(?:(?:authorization|bearer|token|secret|password|cookie|api[_-]?key)\s*[:=]?\s*)+\S+/gi;
const QUOTED_PATH_RE = new RegExp(String.raw`(["'])${PATH_START}[^"'<>]*\1`, "g");
const UNQUOTED_PATH_RE = new RegExp(String.raw`(^|\s)${PATH_START}[\s\S]*$`);
const ERROR_LIMIT = 360;

// The one filter through which the views show error texts: one line, no
// credential, no personal path, at most 360 characters.
function boundError(error) {
  if (error === undefined || error === null) return "Erreur inconnue";
  let text = String(error)
    .replace(/[\r\n\t]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  text = text.replace(SECRET_RE, "<secret>");
  text = text.replace(QUOTED_PATH_RE, "<path>");
  text = text.replace(UNQUOTED_PATH_RE, "$1<path>");
  if (text === "") return "Erreur bornée indisponible";
  return cutChars(text, ERROR_LIMIT);
}

// An error as the command gave it, for the views that show errors whole:
// every word kept, paths and all (the page puts it in as text).
function receivedError(error) {
  if (error === undefined || error === null) return "Erreur inconnue";
  const text = String(error);
  return text.trim() === "" ? "Erreur inconnue" : text;
}

// The first `limit` characters (Unicode scalar values) of a text.
function cutChars(text, limit) {
  const chars = Array.from(String(text));
  return chars.length <= limit ? String(text) : chars.slice(0, limit).join("");
}

const CANCEL_WORDS = ["cancelled", "canceled", "annulé", "annule", "annulée", "annuler", "annulation",
  "coop-cancelled", "arena-cancelled"];

function isAsciiLetter(ch) {
  return ch !== undefined && ch >= "a" && ch <= "z";
}

// Whether a text tells of a cancellation: one of the words, in any case,
// standing alone (anything but a to z around it counts as a separator).
function isCancellation(text) {
  const lower = String(text ?? "").toLowerCase();
  for (const word of CANCEL_WORDS) {
    let at = lower.indexOf(word);
    while (at !== -1) {
      if (!isAsciiLetter(lower[at - 1]) && !isAsciiLetter(lower[at + word.length])) return true;
      at = lower.indexOf(word, at + 1);
    }
  }
  return false;
}

// The controls that reorder the text after them (embeddings, overrides,
// isolates and their ends). A received text holding one would turn the line
// around it backwards: each is shown by its code point instead, so the text
// keeps saying what it holds and reads in its own order.
const DIRECTION_CONTROLS_RE = /[\u202A-\u202E\u2066-\u2069]/g;

function showDirectionControls(text) {
  return String(text ?? "").replace(DIRECTION_CONTROLS_RE,
    (ch) => `[U+${ch.codePointAt(0).toString(16).toUpperCase()}]`);
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// A text made safe for the page's markup, attribute values included.
function escapeHtml(text) {
  if (text === undefined || text === null) return "";
  return showDirectionControls(text).replace(/[&<>"']/g, (ch) => ESCAPES[ch]);
}

// Agent texts: escaped, then **x** within one line becomes bold.
function formatAgentText(text) {
  return escapeHtml(text).replace(/\*\*([^\r\n]+?)\*\*/g, "<strong>$1</strong>");
}

// A text cut to `limit` characters (used for phase lines and previews).
function clip(text, limit) {
  return cutChars(String(text ?? ""), limit);
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// The working toast's elapsed time: "42 s", "3 min 07 s".
function elapsedLabel(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${pad2(s % 60)} s`;
}

// The run clocks of Pilote and Plans: MM:SS, minutes on at least two digits.
function clockLabel(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

// The Dozezariz countdown: "{m}:{ss}" of what is left, never negative.
function countdownLabel(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

// The French time of day "HH:MM:SS" of a Date.
function frenchTime(date) {
  return date.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// The time of day of Unix seconds, "—" when absent.
function unixTime(seconds) {
  if (seconds === undefined || seconds === null || !Number.isFinite(Number(seconds))) return "—";
  return frenchTime(new Date(Number(seconds) * 1000));
}

// Day, month, hours and minutes of Unix seconds, for history rows.
function unixDayTime(seconds) {
  return new Date(Number(seconds || 0) * 1000).toLocaleString("fr-FR", {
    day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit",
  });
}

// Whole numbers with French digit grouping.
function frenchNumber(n) {
  return Math.round(Number(n) || 0).toLocaleString("fr-FR");
}

// An amount in minor units as "{units}.{cents}".
function moneyLabel(minor) {
  const n = Math.max(0, Math.trunc(Number(minor) || 0));
  return `${Math.floor(n / 100)}.${pad2(n % 100)}`;
}

function present(value) {
  return value !== undefined && value !== null;
}

// The monthly cost of a subscription row.
function monthlyCostLabel(row) {
  if (!row || !present(row.minMinor) || !present(row.maxMinor) || !present(row.currency)) return "coût inconnu";
  const amount = row.minMinor === row.maxMinor
    ? moneyLabel(row.minMinor)
    : `${moneyLabel(row.minMinor)}–${moneyLabel(row.maxMinor)}`;
  const source = row.costStatus === "user_declared" ? " confirmé" : " catalogue";
  return `${amount} ${row.currency}/mois${source}`;
}

// A field read as a base-10 integer, or `fallback` when it does not read.
function readInt(text, fallback) {
  const n = Number.parseInt(String(text ?? "").trim(), 10);
  return Number.isNaN(n) ? fallback : n;
}

// The last non-empty component of a path split on "/" or "\".
function lastPathComponent(path) {
  const parts = String(path ?? "").split(/[\\/]/).filter((part) => part !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

// "s" after a count above one, for the French plurals of the views.
function plural(n, one, many) {
  return n > 1 ? many : one;
}
