// The page's shared texts: error bounding, cancellation words, escaping and
// bold, clocks and money labels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./page.mjs";

const page = loadPage();

test("an error is bounded: one line, no secret, no personal path, 360 characters", () => {
  const long = "x".repeat(1000);
  const cases = [
    [undefined, "Erreur inconnue"],
    [null, "Erreur inconnue"],
    ["", "Erreur bornée indisponible"],
    [" \n\t ", "Erreur bornée indisponible"],
    ["ligne 1\r\n\tligne  2", "ligne 1 ligne 2"],
    ["refus : BEARER abc.def-123 puis la suite", "refus : <secret> puis la suite"],
    // The value after "Authorization: Bearer" is hidden with the words.
    ["Authorization: Bearer xyz suite", "<secret> suite"],
    ["bearer token", "<secret>"],
    ["tokenabc 42 restants", "<secret> 42 restants"],
    ["mytoken=s3cr3t fin", "my<secret> fin"],
    ["api_key = AKIA123 ok", "<secret> ok"],
    ["API-KEY:zz", "<secret>"],
    ["Password : hunter2, ensuite", "<secret> ensuite"],
    ["cookie", "cookie"],
    ["ouvert 'https://exemple' ok", "ouvert 'https://exemple' ok"],
    ["lecture de '/home/ana/projet/plan.toml' impossible", "lecture de <path> impossible"],
    ['fichier "C:\\Users\\ana\\x.txt" absent', "fichier <path> absent"],
    ["dossier 'c:/temp' vide", "dossier <path> vide"],
    ["chemin '\\\\serveur\\part' muet", "chemin <path> muet"],
    ["'/HOME/ana/x' garde sa casse", "'/HOME/ana/x' garde sa casse"],
    ["'/homeless/x' n'est pas un chemin personnel", "'/homeless/x' n'est pas un chemin personnel"],
    ["échec à /tmp/vorlane-x/stop puis suite", "échec à <path>"],
    ["/var/lib/x au début", "<path>"],
    ["échec:/tmp/x collé", "échec:/tmp/x collé"],
    ["D:\\work\\y après", "<path>"],
    ["'/home/a' puis /opt/b et /etc/c", "<path> puis <path>"],
    [42, "42"],
    [new Error("Session exacte absente pour Zudar"), "Error: Session exacte absente pour Zudar"],
    [long, "x".repeat(360)],
    ["é".repeat(400), "é".repeat(360)],
    ["😀".repeat(361), "😀".repeat(360)],
  ];
  for (const [input, expected] of cases) assert.equal(page.boundError(input), expected, String(input));
});

// The Pilote and Plans views show errors whole: the words after a path too.
test("an error as received keeps every word", () => {
  const cases = [
    ["Work Plan illisible : le Work Plan « /tmp/x/plan » n'est pas un fichier ordinaire",
      "Work Plan illisible : le Work Plan « /tmp/x/plan » n'est pas un fichier ordinaire"],
    ["ligne 1\nligne 2 token=abc", "ligne 1\nligne 2 token=abc"],
    [new Error("client occupé"), "Error: client occupé"],
    [undefined, "Erreur inconnue"],
    [null, "Erreur inconnue"],
    ["  ", "Erreur inconnue"],
  ];
  for (const [input, expected] of cases) assert.equal(page.receivedError(input), expected, String(input));
});

test("a cancellation is one of its words standing alone, in any case", () => {
  const cases = [
    ["ORCH-CANCELLED · arrêt demandé par l'utilisateur", true],
    ["la consultation est annulée", true],
    ["Annulé", true],
    ["annuler la mission", true],
    ["run canceled by stop file", true],
    ["COOP-CANCELLED", true],
    ["échec arena-cancelled:", true],
    ["1annulation2", true],
    ["éannulationé", true],
    ["cancelledx", false],
    ["xannulation", false],
    ["annulement de la gate", false],
    ["gate rouge", false],
    ["", false],
  ];
  for (const [text, expected] of cases) assert.equal(page.isCancellation(text), expected, text);
});

test("texts are escaped for markup, and agent texts get their bold", () => {
  assert.equal(page.escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(page.escapeHtml(undefined), "");
  assert.equal(page.escapeHtml(null), "");
  const cases = [
    ["**Nom** : Vorlane", "<strong>Nom</strong> : Vorlane"],
    ["**a** et **b**", "<strong>a</strong> et <strong>b</strong>"],
    ["**deux\nlignes**", "**deux\nlignes**"],
    ["****", "****"],
    ["**<script>**", "<strong>&lt;script&gt;</strong>"],
    ["sans gras", "sans gras"],
  ];
  for (const [text, expected] of cases) assert.equal(page.formatAgentText(text), expected, text);
});

test("clocks: the toast's elapsed time, the run clocks and the countdown", () => {
  const cases = [
    [page.elapsedLabel, 0, "0 s"], [page.elapsedLabel, 59.9, "59 s"], [page.elapsedLabel, 60, "1 min 00 s"],
    [page.elapsedLabel, 3725, "62 min 05 s"],
    [page.clockLabel, 0, "00:00"], [page.clockLabel, -5, "00:00"], [page.clockLabel, 65, "01:05"],
    [page.clockLabel, 6000, "100:00"],
    [page.countdownLabel, 179, "2:59"], [page.countdownLabel, -3, "0:00"], [page.countdownLabel, 5, "0:05"],
  ];
  for (const [fn, seconds, expected] of cases) assert.equal(fn(seconds), expected, `${fn.name}(${seconds})`);
  assert.match(page.unixTime(1700000000), /^\d\d:\d\d:\d\d$/);
  assert.equal(page.unixTime(undefined), "—");
  assert.equal(page.unixTime(null), "—");
  assert.match(page.unixDayTime(1700000000), /^\d\d\/\d\d \d\d:\d\d$/);
});

test("money and monthly costs", () => {
  assert.equal(page.moneyLabel(0), "0.00");
  assert.equal(page.moneyLabel(1250), "12.50");
  assert.equal(page.moneyLabel(20005), "200.05");
  const row = (extra) => ({ minMinor: 2000, maxMinor: 2000, currency: "EUR", costStatus: "catalog", ...extra });
  const cases = [
    [row(), "20.00 EUR/mois catalogue"],
    [row({ costStatus: "user_declared" }), "20.00 EUR/mois confirmé"],
    [row({ maxMinor: 20000, currency: "USD" }), "20.00–200.00 USD/mois catalogue"],
    [row({ minMinor: null }), "coût inconnu"],
    [row({ maxMinor: undefined }), "coût inconnu"],
    [row({ currency: null }), "coût inconnu"],
    [undefined, "coût inconnu"],
  ];
  for (const [input, expected] of cases) assert.equal(page.monthlyCostLabel(input), expected);
});

test("direction controls in received text are shown, never obeyed", () => {
  // An override reverses everything after it on its line: shown by its code
  // point, the text keeps what it holds and reads in its own order.
  const cases = [
    ["échec : \u202Etxt.exe", "échec : [U+202E]txt.exe"],
    ["a\u202Ab\u202Bc\u202Cd\u202De", "a[U+202A]b[U+202B]c[U+202C]d[U+202D]e"],
    ["\u2066x\u2067y\u2068z\u2069", "[U+2066]x[U+2067]y[U+2068]z[U+2069]"],
    ["arabe \u0627\u0644 et marque \u200F", "arabe \u0627\u0644 et marque \u200F"],
    [undefined, ""],
  ];
  for (const [input, shown] of cases) assert.equal(page.showDirectionControls(input), shown, JSON.stringify(input));
  assert.equal(page.escapeHtml("<\u202Eb>"), "&lt;[U+202E]b&gt;");
  assert.equal(page.formatAgentText("**\u202Egras**"), "<strong>[U+202E]gras</strong>");
});
