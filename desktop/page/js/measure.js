// Texts and choices of the laboratory views (Atelier, local construction,
// Arène): the arena's winner and recommendation, the runs field, the
// prediction and the construction status. Pure functions, no DOM.

const ATELIER_EXAMPLES = [
  "Propose 3 noms + slogan pour un outil d'IA locale.",
  "Explique RAG vs fine-tuning en 4 lignes.",
  "Donne un plan en 5 étapes pour apprendre un langage de programmation en un mois.",
];

// An example chip: cut to 38 characters and "…" when longer than 40.
function exampleChipLabel(example) {
  return Array.from(example).length > 40 ? `${clip(example, 38)}…` : example;
}

// The runs field: an integer in 3..9, 3 when it does not read.
function arenaRuns(text) {
  return Math.min(9, Math.max(3, readInt(text, 3)));
}

// The index of the winning row, or -1: the best rate (within 1e-6), fewest
// tokens among those, the first on a tie; no winner when the best is 0.
function arenaWinner(rows) {
  if (!rows || !rows.length) return -1;
  const best = Math.max(...rows.map((r) => Number(r.rate) || 0));
  if (!(best > 0)) return -1;
  let winner = -1;
  rows.forEach((row, i) => {
    if (Math.abs((Number(row.rate) || 0) - best) > 0.000001) return;
    if (winner === -1 || (Number(row.tokens) || 0) < (Number(rows[winner].tokens) || 0)) winner = i;
  });
  return winner;
}

// The texts of one arena row.
function arenaRowTexts(row, winner) {
  const rate = Math.round(Number(row.rate) || 0);
  return {
    label: winner ? `${row.label} ✓` : row.label,
    rate: `${rate}%`,
    width: Math.max(0, Math.min(100, rate)),
    ci: `IC [${Math.round(Number(row.ci_lo) || 0)}, ${Math.round(Number(row.ci_hi) || 0)}]`,
    successes: `${row.successes}/${row.n} succès`,
    delay: `⏱ ${(Number(row.delay) || 0).toFixed(1)}s`,
    tokens: `🎟 ${Math.round(Number(row.tokens) || 0)} tk`,
  };
}

// The recommendation: the last line that is not blank and not a heading.
function recoLine(reco) {
  const lines = String(reco ?? "").split(/\r?\n/);
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    const line = lines[i].trim();
    if (line && !line.startsWith("#")) return line;
  }
  return "";
}

function predictionText(suggest) {
  const confidence = suggest.enough_data
    ? `plancher Wilson ${Math.round(Number(suggest.floor_pct) || 0)}%`
    : "données encore insuffisantes — lance quelques arènes";
  return `Prédiction (avant de lancer) : ${suggest.arrangement} devrait suffire — ${confidence}. v0 comptage + Wilson, pré-ML.`;
}

function skillRowTexts(skill) {
  return { who: `${skill.agent} ${skill.role}`, score: `${Math.round(Number(skill.rate) || 0)}% ${skill.wins}/${skill.trials}` };
}

// The local construction request from the panel's fields, or the refusal.
function constructRequest(fields) {
  const projectPath = String(fields.projectPath ?? "").trim();
  const relativePath = String(fields.relativePath ?? "").trim();
  const objective = String(fields.objective ?? "").trim();
  if (!projectPath || !relativePath || !objective) return { error: "Projet, fichier et objectif sont requis." };
  const model = String(fields.model ?? "").trim();
  const gate = String(fields.gate ?? "").trim();
  return {
    request: {
      projectPath,
      relativePath,
      objective,
      model: model || null,
      gate: gate || null,
      maxTurns: readInt(fields.maxTurns, 3),
      dryRun: Boolean(fields.dryRun),
    },
  };
}

// The status line and output lines of a construction result.
function constructOutcome(r) {
  const tok = r.tokenKind === "measured"
    ? ` · tok ${r.measuredPromptTokens ?? 0}/${r.measuredGeneratedTokens ?? 0}` : "";
  let status;
  if (r.promoted) status = `Promu · ${r.relativePath} · ${r.turnsUsed} tour(s)${tok}`;
  else if (r.gatePassed) status = `Dry-run OK · staging seul${tok}`;
  else status = `Gate rouge · ${r.turnsUsed} tour(s) · staging conservé${tok}`;
  const lines = [
    `gate=${r.gatePassed ? "VERT" : "ROUGE"} · tours=${r.turnsUsed} · bytes=${r.bytesWritten}`,
    r.finalPath ? `final: ${r.finalPath}` : "",
    r.stagedPath ? `stage: ${r.stagedPath}` : "",
    r.gateOutput ? `sortie gate:\n${r.gateOutput}` : "",
  ].filter((line) => line);
  return { status, lines };
}
