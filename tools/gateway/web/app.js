// The status page of dyx_gateway: asks /status.json every second and redraws the lines, their items
// and the Modbus clients, with no reload. Every text from the gateway goes in as text, never as HTML.
"use strict";

const kPeriodMs = 1000;

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function svg(tag, attributes) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

// "850 ms", "12.3 s", "4 min 5 s", "2 h 3 min".
function duration(ms) {
  if (ms === null || ms === undefined) return "–";
  if (ms < 1000) return `${ms} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${Math.floor(s % 60)} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function clock(iso) {
  return iso ? new Date(iso).toLocaleTimeString() : "";
}

function stateText(line) {
  switch (line.state) {
    case "answering": return "answering";
    case "idle": return "idle: the port is open, no transaction yet";
    case "silent": return `silent since ${clock(line.since)} (${duration(line.state_ms)})`;
    case "port down": return `port down since ${clock(line.since)} (${duration(line.state_ms)})`;
    default: return line.state;
  }
}

function trend(samples) {
  const width = 120;
  const height = 24;
  const picture = svg("svg", {viewBox: `0 0 ${width} ${height}`, class: "spark", "aria-hidden": "true"});
  if (samples.length > 1) {
    const low = Math.min(...samples);
    const high = Math.max(...samples);
    const step = width / (samples.length - 1);
    // A value that never moved is drawn across the middle.
    const y = (v) => (high === low ? height / 2 : height - 2 - ((v - low) / (high - low)) * (height - 4));
    const points = samples.map((v, i) => `${(i * step).toFixed(1)},${y(v).toFixed(1)}`);
    picture.append(svg("polyline", {points: points.join(" ")}));
  }
  const cell = el("td", {class: "trend", "data-samples": samples.length,
                         title: samples.length ? `${samples.length} samples, ${Math.min(...samples)}–${Math.max(...samples)}` : "no samples yet"});
  cell.append(picture);
  return cell;
}

function facts(pairs) {
  const list = el("dl", {class: "facts"});
  for (const [name, value] of pairs) list.append(el("div", {}, el("dt", {}, name), el("dd", {}, value)));
  return list;
}

function lineCard(line, index) {
  const c = line.counters;
  const card = el("article", {class: "line", "data-line": index, "data-state": line.state});
  card.append(el("h2", {}, line.name));
  const state = el("p", {class: "state"}, stateText(line));
  if (line.cause) state.append(el("span", {class: "cause"}, line.cause));
  card.append(state);
  card.append(facts([
    ["device", line.device],
    ["units", line.units],
    ["settings", line.settings],
    ["busy", `${(100 * line.busy_share).toFixed(1)} %`],
    ["polling round", duration(c.polling_round_ms)],
    ["oldest value", duration(c.oldest_value_ms)],
    ["items polled", c.items_polled],
  ]));
  const counts = el("table", {class: "counts"});
  const names = ["transactions", "refused", "no_answer", "line_down", "reopens", "poll_reads", "fetches", "writes"];
  counts.append(el("thead", {}, el("tr", {}, ...names.map((n) => el("th", {}, n.replace("_", " "))))));
  counts.append(el("tbody", {}, el("tr", {}, ...names.map((n) => el("td", {"data-counter": n}, c[n])))));
  card.append(el("div", {class: "scroll"}, counts));

  const items = el("table", {class: "items"});
  items.append(el("thead", {}, el("tr", {}, ...["Modbus", "item", "value", "age", "changed", "last read", "trend"].map((n) => el("th", {}, n)))));
  const body = el("tbody");
  for (const item of line.items) {
    body.append(el("tr", {"data-item": `${item.table}:${item.address}`, class: item.polled ? "" : "idle"},
      el("td", {}, `${item.table} ${item.address}`),
      el("td", {}, item.item),
      el("td", {class: "value"}, item.value === null ? "–" : item.value),
      el("td", {}, duration(item.age_ms)),
      el("td", {}, item.changed_ms === null ? "never" : `${duration(item.changed_ms)} ago`),
      el("td", {}, item.last_read),
      trend(item.trend)));
  }
  if (!line.items.length) body.append(el("tr", {}, el("td", {colspan: 7, class: "none"}, "No item is cached: none was asked for or polled.")));
  items.append(body);
  card.append(el("div", {class: "scroll"}, items));
  return card;
}

function clientsCard(modbus) {
  const card = el("article", {class: "clients"});
  card.append(el("h2", {}, `Modbus clients on ${modbus.listen}`));
  const byCode = (table) => Object.entries(table).map(([code, n]) => `${code}: ${n}`).join(", ") || "none";
  card.append(facts([
    ["connected", modbus.connected],
    ["connections", modbus.connections],
    ["refused", modbus.refused],
    ["requests by function", byCode(modbus.requests)],
    ["exceptions by code", byCode(modbus.exceptions)],
  ]));
  const table = el("table", {class: "items"});
  table.append(el("thead", {}, el("tr", {}, el("th", {}, "client"), el("th", {}, "requests"), el("th", {}, "connected for"))));
  const body = el("tbody");
  for (const client of modbus.clients) {
    body.append(el("tr", {"data-client": client.address}, el("td", {}, client.address), el("td", {}, client.requests), el("td", {}, duration(client.connected_ms))));
  }
  if (!modbus.clients.length) body.append(el("tr", {}, el("td", {colspan: 3, class: "none"}, "No client is connected.")));
  table.append(body);
  card.append(el("div", {class: "scroll"}, table));
  return card;
}

function show(status) {
  document.getElementById("summary").textContent = `${status.gateway}, up ${duration(status.uptime_ms)}, at ${clock(status.time)}`;
  document.getElementById("lines").replaceChildren(...status.lines.map(lineCard));
  document.getElementById("clients").replaceChildren(clientsCard(status.modbus));
}

let lastGood = null;

async function update() {
  const link = document.getElementById("link");
  try {
    const reply = await fetch("/status.json", {cache: "no-store"});
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    show(await reply.json());
    lastGood = new Date();
    link.textContent = "";
    link.dataset.live = "true";
  } catch (error) {
    link.dataset.live = "false";
    link.textContent = `The gateway does not answer (${error.message})` +
      (lastGood ? `; the figures below are from ${lastGood.toLocaleTimeString()}.` : ".");
  } finally {
    setTimeout(update, kPeriodMs);
  }
}

update();
