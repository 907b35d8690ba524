/*
 * Holds the live page as four constant texts: markup, icon, style sheet and script. The markup
 * names the other three by relative paths, so they have to be served beside it as favicon.svg,
 * page.css and page.js. Once loaded, the script asks api/state every second for requests newer
 * than the last one it showed and builds a card for each, while the forms post JSON to api/pause,
 * api/resume, api/push and api/task. The texts depend on one another: the script finds elements by
 * the ids in the markup, and the style sheet selects on classes the script sets.
 */
#include "cloudsim/page.h"

namespace cloudsim {

// The script reads form fields by their name attributes and elements by id, so renaming either
// needs the same change in PAGE_JS. The pause-route and filter lists hold only their catch-all
// entry here; the script appends the endpoint names. Resume and clear-pushes are of type button
// because a plain button would submit the form around it. The browser checks min, max and required
// before the submit event fires, so the script does not repeat those checks. An unticked checkbox
// is left out of the form data, which the script turns into enable false.
const std::string_view PAGE_HTML = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>cloudsim: what the agent sends</title>
<link rel="icon" href="favicon.svg">
<link rel="stylesheet" href="page.css">
<script src="page.js" defer></script>
</head>
<body>
<header>
  <h1>cloudsim</h1>
  <span id="connection" class="muted">connecting...</span>
  <span id="state" class="muted"></span>
</header>
<section id="controls">
  <form id="pause-form">
    <h2>Pause the endpoint</h2>
    <label>answer <select name="mode">
      <option value="503">503</option><option value="hang">hang</option><option value="close">close</option>
    </select></label>
    <label>for <input name="seconds" type="number" min="1" max="3600" value="30"> s</label>
    <label>on <select name="route" id="pause-route"><option value="all">every endpoint</option></select></label>
    <button type="submit">Pause</button>
    <button type="button" id="resume">Resume</button>
  </form>
  <form id="log-form">
    <h2>Push a log configuration</h2>
    <label>files <input name="path" placeholder="/var/log/app/*.log" size="28"></label>
    <label>group <input name="group" value="demo-group" size="10"></label>
    <label>topic <input name="topic" value="demo-topic" size="10"></label>
    <label><input name="enable" type="checkbox" checked> collection on</label>
    <button type="submit">Push in the next heartbeat answer</button>
  </form>
  <form id="metrics-form">
    <h2>Push the metrics switch</h2>
    <label><select name="enable"><option value="true">on</option><option value="false">off</option></select></label>
    <button type="submit">Push in the next heartbeat answer</button>
    <button type="button" id="clear-pushes">Back to the usual answers</button>
  </form>
  <form id="task-form">
    <h2>Queue a task for the assistant</h2>
    <label>command <input name="command" placeholder="uname -a" size="24" required></label>
    <label>in <input name="work_path" placeholder="/tmp" size="10"></label>
    <label>timeout <input name="timeout" type="number" min="1" value="60"> s</label>
    <label>cron <input name="cron" placeholder="once" size="12"></label>
    <button type="submit">Queue</button>
  </form>
  <p id="message" role="status"></p>
</section>
<main>
  <h2>Recent requests <span class="muted">(newest first)</span>
    <label class="filter">show <select id="filter"><option value="">every endpoint</option></select></label>
    <label class="filter"><input id="hide-pulls" type="checkbox"> hide task pulls</label></h2>
  <p id="empty" class="muted">No request yet.</p>
  <div id="requests"></div>
</main>
</body>
</html>
)HTML";

// Its own icon, so the browser does not ask the endpoint for /favicon.ico.
const std::string_view PAGE_ICON =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)SVG"
    R"SVG(<rect width="16" height="16" rx="3" fill="#1d2330"/>)SVG"
    R"SVG(<path d="M3 10h10M3 6h6" stroke="#8ce99a" stroke-width="2"/></svg>)SVG";

// The script supplies the state classes: a card gets ok or bad, which colours its left edge, and
// the signature span gets the verdict itself as a class. Accepted and rejected have rules of their
// own; another verdict keeps the grey of .sig. The rule for .muted inside the header is more
// specific than the plain one, so it wins on the dark background. Body text and log lines keep
// their white space but may break anywhere, so one long line cannot widen the page. The message
// line reserves its height so that the layout does not jump when text appears.
const std::string_view PAGE_CSS = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f4f5f7; }
header { display: flex; gap: 1em; align-items: baseline; padding: .6em 1em; background: #1d2330; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
h2 { font-size: 1em; margin: 0 0 .4em; }
.muted { color: #6b7280; }
header .muted { color: #b8c0cc; }
#controls { display: grid; grid-template-columns: repeat(auto-fit, minmax(22em, 1fr)); gap: .6em; padding: .6em 1em; }
#controls form { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; padding: .6em; }
#controls label { display: inline-block; margin: 0 .6em .3em 0; }
#message { grid-column: 1 / -1; margin: 0; min-height: 1.2em; }
main { padding: 0 1em 2em; }
.request { background: #fff; border: 1px solid #d8dce3; border-left: 4px solid #9aa3b2; border-radius: 6px; margin: .5em 0; }
.request.ok { border-left-color: #2f9e44; }
.request.bad { border-left-color: #d9480f; }
.request summary { cursor: pointer; padding: .4em .6em; display: flex; flex-wrap: wrap; gap: .8em; align-items: baseline; }
.request .body { padding: 0 .8em .6em; }
.time { font-family: ui-monospace, monospace; color: #6b7280; }
.endpoint { font-weight: 600; min-width: 9em; }
.status, .sig { font-family: ui-monospace, monospace; padding: 0 .4em; border-radius: 4px; background: #eef0f3; }
.sig.accepted { background: #d3f9d8; }
.sig.rejected { background: #ffe3e3; }
.note { color: #d9480f; }
.filter { font-weight: normal; margin-left: 1em; }
table { border-collapse: collapse; margin: .3em 0; }
th, td { text-align: left; padding: .1em .8em .1em 0; border-bottom: 1px solid #eef0f3; vertical-align: top; }
td.value { text-align: right; font-family: ui-monospace, monospace; }
pre { background: #f7f8fa; padding: .5em; margin: .3em 0; overflow: auto; max-height: 30em; white-space: pre-wrap; word-break: break-all; }
.log-line { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; border-bottom: 1px solid #eef0f3; }
.log-line .where { color: #6b7280; margin-right: .8em; }
)CSS";

// refresh() walks the answer from its last entry to its first and prepends each card, so a list
// sent newest first stays that way. With lastSeq 7 and requests 9 and 8, card 8 goes on top, then
// 9 above it, and lastSeq becomes 9. Filtered cards are only hidden and still count towards
// MAX_SHOWN. The finally block clears busy, so a failed fetch does not end the polling. change()
// refreshes after its post; if a refresh is already running, the next tick catches up. ENDPOINTS
// repeats names from routeName(), so a new route must be added here to be selectable.
const std::string_view PAGE_JS = R"JS(
'use strict';
// Bodies are the agent's input, not ours: everything is placed with textContent, never as HTML.
const MAX_SHOWN = 200;
let lastSeq = 0;
const ENDPOINTS = ['agent-status', 'metric-data', 'detailed-metric-data', 'events', 'process-info',
  'logs', 'assistant-heartbeat', 'task-pull', 'task-reply'];

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else node.setAttribute(k, v);
    }
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

function pad(n, w) { return String(n).padStart(w, '0'); }
function clock(ms) {
  const d = new Date(ms);
  return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) +
      '.' + pad(d.getMilliseconds(), 3);
}

function signature(r) {
  if (r.verdict === 'accepted') {
    return 'signature ok' + (r.key ? ', ' + r.key + ' key ' + r.access_key : '');
  }
  if (r.verdict === 'rejected') return 'signature REJECTED: ' + r.reason;
  return 'signature not checked';
}

function pre(text, cls) { return el('pre', {class: cls || '', text: text}); }

function metricTable(rows) {
  const table = el('table', {class: 'metrics'});
  table.append(el('thead', null, el('tr', null, el('th', {text: 'name'}), el('th', {text: 'value'}),
      el('th', {text: 'unit'}), el('th', {text: 'dimensions'}))));
  const body = el('tbody');
  for (const row of rows) {
    const name = el('td', {class: 'name', text: row.name});
    if (row.wire_name) name.title = 'sent as ' + row.wire_name;
    body.append(el('tr', null, name, el('td', {class: 'value', text: row.value}),
        el('td', {class: 'unit', text: row.unit}), el('td', {class: 'dims', text: row.dimensions})));
  }
  table.append(body);
  return table;
}

function renderView(v) {
  const box = el('div', {class: 'body'});
  switch (v.kind) {
    case 'metrics':
      box.append(el('div', {class: 'muted', text: v.rows.length + ' data points'}), metricTable(v.rows));
      break;
    case 'logs':
      box.append(el('div', {class: 'muted',
          text: v.lines.length + ' lines, group ' + v.group + ', topic ' + v.topic}));
      for (const line of v.lines) {
        box.append(el('div', {class: 'log-line'},
            el('span', {class: 'where', text: line.path + ':' + line.line_no}),
            el('span', {class: 'message', text: line.message})));
      }
      break;
    case 'heartbeat':
      box.append(el('div', {class: 'muted', text: 'sent'}), pre(v.sent, 'sent'));
      break;
    case 'json': case 'text':
      box.append(pre(v.text, 'sent'));
      break;
    case 'error':
      box.append(el('div', {class: 'note', text: 'undecodable body: ' + v.text}));
      break;
    default:
      box.append(el('div', {class: 'muted', text: 'no body'}));
  }
  if (v.omitted) box.append(el('div', {class: 'note', text: v.omitted + ' more not kept'}));
  if (v.pushed) {
    if (v.pushed.length === 0) box.append(el('div', {class: 'muted', text: 'the answer pushes nothing'}));
    for (const p of v.pushed) {
      box.append(el('div', {class: 'pushed-title', text: 'answer pushes ' + p.member}),
          pre(p.text, 'pushed'));
    }
  }
  if (v.answer) {
    box.append(el('details', {class: 'answer'}, el('summary', {text: 'answer'}), pre(v.answer)));
  }
  return box;
}

function renderRequest(r) {
  const good = r.verdict !== 'rejected' && r.status >= 200 && r.status < 300;
  const card = el('details', {class: 'request ' + (good ? 'ok' : 'bad'), 'data-endpoint': r.endpoint,
      'data-seq': String(r.seq), open: ''});
  const status = r.status === 0 ? 'closed' : String(r.status);
  card.append(el('summary', null,
      el('span', {class: 'time', text: clock(r.time_ms)}),
      el('span', {class: 'endpoint', text: r.endpoint}),
      el('span', {class: 'status', text: status}),
      el('span', {class: 'sig ' + r.verdict, text: signature(r)}),
      el('span', {class: 'muted', text: r.method + ' ' + r.target}),
      el('span', {class: 'muted', text: r.bytes + ' bytes' + (r.encoding ? ' ' + r.encoding : '') +
          ', port ' + r.source_port}),
      r.note ? el('span', {class: 'note', text: r.note}) : null));
  card.append(renderView(r.view));
  return card;
}

// What the filter above the list lets through.
function shown(card) {
  const only = document.getElementById('filter').value;
  const endpoint = card.dataset.endpoint;
  if (only && endpoint !== only) return false;
  return !(document.getElementById('hide-pulls').checked && endpoint === 'task-pull');
}
function applyFilter() {
  for (const card of document.getElementById('requests').children) card.hidden = !shown(card);
}

function showControls(c) {
  const parts = [];
  if (c.pause) parts.push('paused (' + c.pause.mode + ' on ' + c.pause.route + ', ' +
      c.pause.seconds_left + ' s left)');
  const pushed = Object.keys(c.pushed);
  if (pushed.length) parts.push('heartbeat answers push ' + pushed.join(' and '));
  if (c.tasks.length) parts.push(c.tasks.length + ' task(s) wait for the next pull');
  document.getElementById('state').textContent = parts.join('; ');
}

let busy = false;
async function refresh() {
  // One look at a time, so a slow answer cannot add the same requests twice.
  if (busy) return;
  busy = true;
  const conn = document.getElementById('connection');
  try {
    const res = await fetch('api/state?after=' + lastSeq, {cache: 'no-store'});
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const data = await res.json();
    conn.textContent = 'live';
    const list = document.getElementById('requests');
    const fresh = data.requests;
    for (let i = fresh.length - 1; i >= 0; --i) {
      const card = renderRequest(fresh[i]);
      card.hidden = !shown(card);
      list.prepend(card);
      lastSeq = Math.max(lastSeq, fresh[i].seq);
    }
    while (list.childElementCount > MAX_SHOWN) list.lastElementChild.remove();
    document.getElementById('empty').hidden = list.childElementCount > 0;
    showControls(data.controls);
  } catch (e) {
    conn.textContent = 'simulator unreachable (' + e.message + ')';
  } finally {
    busy = false;
  }
}

async function change(what, body) {
  const msg = document.getElementById('message');
  try {
    const res = await fetch('api/' + what, {method: 'POST',
        headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
    const out = await res.json();
    msg.textContent = res.ok ? (what + ': done' + (out.invocation_id ? ', invocation ' +
        out.invocation_id : '')) : (what + ': ' + out.error);
  } catch (e) {
    msg.textContent = what + ': ' + e.message;
  }
  refresh();
}

function onSubmit(id, build) {
  document.getElementById(id).addEventListener('submit', (ev) => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    build(f);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  const routes = document.getElementById('pause-route');
  const filter = document.getElementById('filter');
  for (const e of ENDPOINTS) {
    routes.append(el('option', {value: e, text: e}));
    filter.append(el('option', {value: e, text: e}));
  }
  filter.addEventListener('change', applyFilter);
  document.getElementById('hide-pulls').addEventListener('change', applyFilter);
  onSubmit('pause-form', (f) => change('pause', {mode: f.get('mode'),
      seconds: Number(f.get('seconds')), route: f.get('route')}));
  document.getElementById('resume').addEventListener('click', () => change('resume', {}));
  onSubmit('log-form', (f) => change('push', {log: {path: f.get('path'), group: f.get('group'),
      topic: f.get('topic'), enable: f.get('enable') === 'on'}}));
  onSubmit('metrics-form', (f) => change('push', {metrics: {enable: f.get('enable') === 'true'}}));
  document.getElementById('clear-pushes').addEventListener('click',
      () => change('push', {clear: true}));
  onSubmit('task-form', (f) => change('task', {command: f.get('command'),
      work_path: f.get('work_path'), timeout: Number(f.get('timeout')), cron: f.get('cron')}));
  refresh();
  setInterval(refresh, 1000);
});
)JS";

}  // namespace cloudsim
