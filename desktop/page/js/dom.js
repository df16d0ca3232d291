// Small DOM helpers shared by the views. Styles go through classes and the
// element's style object only: the page's policy refuses style attributes.

function byId(id) {
  return document.getElementById(id);
}

// An element: h("div", { class: "row", text: "…", title: "…", on: { click } }, child…).
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  const p = props || {};
  for (const [key, value] of Object.entries(p)) {
    if (value === undefined || value === null) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = showDirectionControls(value);
    else if (key === "title") el.title = showDirectionControls(value);
    else if (key === "html") el.innerHTML = value;
    else if (key === "on") for (const [name, handler] of Object.entries(value)) el.addEventListener(name, handler);
    else if (key === "data") Object.assign(el.dataset, value);
    else if (key === "colour") el.style.setProperty("--agent", value);
    else if (key in el && typeof value !== "string") el[key] = value;
    else el.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(showDirectionControls(child)));
  }
  return el;
}

// The setters below write only what changes: the views are redrawn by
// polls every few seconds, and an unchanged write still costs the page a
// new layout and paint.
function setText(id, text) {
  const el = typeof id === "string" ? byId(id) : id;
  const wanted = showDirectionControls(text);
  if (el && el.textContent !== wanted) el.textContent = wanted;
}

function showEl(id, shown) {
  const el = typeof id === "string" ? byId(id) : id;
  if (el && el.hidden !== !shown) el.hidden = !shown;
}

// Sets a property (disabled, hidden…) only when it differs.
function setProp(el, key, value) {
  if (el && el[key] !== value) el[key] = value;
}

// Replaces an element's children unless the new ones draw the same markup
// (for children without listeners of their own).
function replaceIfChanged(el, ...children) {
  const next = document.createElement(el.tagName);
  next.append(...children);
  if (next.innerHTML !== el.innerHTML) el.replaceChildren(...next.childNodes);
}

// A status chip: its text and one kind class among those given.
function setKind(el, kind, kinds) {
  for (const k of kinds) if (el.classList.contains(k) !== (k === kind)) el.classList.toggle(k, k === kind);
}

// A selector filled with options [{value, label, selected}].
function fillSelect(select, options) {
  select.replaceChildren(...options.map((o) => h("option", { value: o.value, text: o.label, selected: Boolean(o.selected) })));
}

// The time of day as the logs write it.
function nowTime() {
  return frenchTime(new Date());
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// Waits `ms` milliseconds.
function later(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
