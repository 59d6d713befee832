"use strict";

// A click on a header sorts by its column: numbers by their raw value (first from the largest),
// text as text; a second click turns the order round. Empty values stay last either way.
function sortBy(table, header) {
  const column = header.cellIndex;
  const numeric = header.classList.contains("num");
  const first = numeric ? "descending" : "ascending";
  const current = header.getAttribute("aria-sort");
  const order = current === null ? first : current === "ascending" ? "descending" : "ascending";
  for (const other of header.parentNode.cells) other.removeAttribute("aria-sort");
  header.setAttribute("aria-sort", order);
  const sign = order === "ascending" ? 1 : -1;
  const body = table.tBodies[0];
  const keyed = Array.from(body.rows, (row) => {
    const cell = row.cells[column];
    const raw = numeric ? cell.dataset.v : cell.textContent;
    return { row, empty: raw === "", key: numeric ? Number(raw) : raw };
  });
  keyed.sort((a, b) => {
    if (a.empty || b.empty) return a.empty - b.empty;
    if (numeric) return sign * (a.key - b.key);
    return sign * a.key.localeCompare(b.key);
  });
  body.append(...keyed.map((item) => item.row));
}

for (const table of document.querySelectorAll("table.sortable")) {
  table.tHead.addEventListener("click", (event) => {
    const header = event.target.closest("th");
    if (header) sortBy(table, header);
  });
}

// The timeline's hover values are its table's rows, taken in time order before any sorting.
function timelineHover(figure, table) {
  const svg = figure.querySelector("svg");
  const area = svg.querySelector(".hover");
  const guide = svg.querySelector(".guide");
  const tip = figure.querySelector(".tip");
  const middles = area.dataset.x.split(" ").map(Number);
  const rows = Array.from(table.tBodies[0].rows);
  const names = Array.from(table.tHead.rows[0].cells, (cell) => cell.textContent);

  function nearest(x) {
    let low = 0;
    let high = middles.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (middles[middle] < x) low = middle + 1;
      else high = middle;
    }
    return low > 0 && x - middles[low - 1] < middles[low] - x ? low - 1 : low;
  }

  function show(event) {
    const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(
      svg.getScreenCTM().inverse(),
    );
    const index = nearest(point.x);
    const x = String(middles[index]);
    guide.setAttribute("x1", x);
    guide.setAttribute("x2", x);
    guide.setAttribute("visibility", "visible");
    const lines = names.map((name, column) => {
      const line = document.createElement("div");
      const label = document.createElement("b");
      label.textContent = name;
      line.append(label, rows[index].cells[column].textContent);
      return line;
    });
    tip.replaceChildren(...lines);
    tip.dataset.index = String(index);
    tip.hidden = false;
    const box = figure.getBoundingClientRect();
    const left = event.clientX - box.left;
    const room = box.width - left - 16;
    tip.style.left = `${room > tip.offsetWidth ? left + 14 : left - tip.offsetWidth - 14}px`;
  }

  area.addEventListener("mousemove", show);
  area.addEventListener("mouseleave", () => {
    tip.hidden = true;
    guide.setAttribute("visibility", "hidden");
  });
}

const timelineFigure = document.getElementById("timeline-chart");
const timelineTable = document.getElementById("timeline-table");
if (timelineFigure && timelineTable) timelineHover(timelineFigure, timelineTable);
