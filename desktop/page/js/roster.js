// The "Agents disponibles" chips: local agents in their palette colour,
// the others dimmed.
const PALETTE = ["#16e0c8", "#7c5cff", "#ff9f43", "#ff6b9d", "#3ddc84", "#5cc8ff", "#f45cff"];

function showRoster(roster) {
  const box = document.getElementById("agents");
  box.replaceChildren();
  let local = 0;
  for (const agent of roster) {
    const chip = document.createElement("span");
    chip.className = "chip";
    chip.dataset.agent = agent.id;
    const dot = document.createElement("span");
    dot.className = "dot";
    if (agent.free && agent.model) {
      dot.style.background = PALETTE[local % PALETTE.length];
      local += 1;
    } else {
      chip.classList.add("dim");
    }
    const name = document.createElement("span");
    name.textContent = agent.display;
    chip.append(dot, name);
    box.append(chip);
  }
}
