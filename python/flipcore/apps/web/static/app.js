// The page of the flipcore web board.
//
// The server owns the game: every state message carries the board and the
// graph as SVG (drawn by the package itself), and this script only shows
// them, sends what the user does, and keeps a copy of the game so that after
// a lost connection (a server restart) it reconnects and loads the game back.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const STORE = "flipcore-game";
  let socket = null;
  let state = null;
  let retry = 250;
  let typed = "";
  let errorTimer = 0;
  let clockTimer = 0;
  let flipped = false;

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify(message));
    } else {
      showError("not connected: trying again…");
    }
  }

  // The settings as a message, or null (and a note) while a field is not a
  // number the server takes; the server checks them again all the same.
  function settingsMessage() {
    const depth = Number($("depth").value);
    const seconds = $("mode").value === "seconds" ? Number($("seconds").value) : null;
    if (!Number.isInteger(depth) || depth < 1 || depth > Number($("depth").max)) {
      showError(`the depth is a whole number from 1 to ${$("depth").max}`);
      return null;
    }
    if (seconds !== null && !(seconds > 0 && seconds <= Number($("seconds").max || Infinity))) {
      showError(`the time per move is more than 0 and at most ${$("seconds").max} seconds`);
      return null;
    }
    return { kind: "settings", human: $("human").value, depth, seconds, view: $("view").value };
  }

  function sendSettings() {
    const message = settingsMessage();
    if (message) send(message);
  }

  // ---------------------------------------------------------------- connection

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    socket = new WebSocket(`${scheme}//${location.host}/ws`);
    setConnection("connecting", "connecting…");
    socket.onopen = () => {
      retry = 250;
      setConnection("open", "connected");
      restore();
    };
    socket.onmessage = (event) => receive(JSON.parse(event.data));
    socket.onclose = (event) => {
      // 1013: the server has too many pages open; its reason says which limit.
      const busy = event.code === 1013;
      setConnection("closed", busy ? `refused: ${event.reason}` : "disconnected: reconnecting…");
      setThinking("idle", "");
      setTimeout(connect, busy ? 5000 : retry);
      retry = Math.min(retry * 2, 4000);
    };
  }

  function setConnection(which, text) {
    $("conn").dataset.state = which;
    $("conn").textContent = text;
  }

  // A new connection is a new session: load the game this page last showed.
  function restore() {
    let saved = null;
    try {
      saved = JSON.parse(sessionStorage.getItem(STORE) || "null");
    } catch (e) {
      saved = null;
    }
    if (!saved) return;
    const s = saved.settings;
    if (s) {
      showSettings(s);
      send({ kind: "settings", human: s.human, depth: s.depth, seconds: s.seconds, view: s.view || "mover" });
    }
    if (saved.start) {
      send({ kind: "load", text: saved.start, record: saved.record, ply: saved.ply });
    } else if (saved.record) {
      send({ kind: "load", text: saved.record, ply: saved.ply });
    }
  }

  function remember(s) {
    const copy = { start: s.start, record: s.record, ply: s.ply, settings: s.settings };
    try {
      sessionStorage.setItem(STORE, JSON.stringify(copy));
    } catch (e) {
      // storage may be off; reconnecting then starts a new game
    }
  }

  // ----------------------------------------------------------------- messages

  function receive(message) {
    switch (message.kind) {
      case "state": return showState(message);
      case "progress": return showProgress(message);
      case "search": return showSearch(message);
      case "error": return showError(message.message);
      case "engine": return showNotice(message.text);
      default: return undefined;
    }
  }

  function showState(s) {
    state = s;
    remember(s);
    $("board").innerHTML = s.board_svg;
    $("graph").innerHTML = s.graph_svg;
    $("record").textContent = s.record || "(no moves)";
    $("status").textContent = statusText(s);
    $("result").hidden = !s.game_over;
    $("result").textContent = s.game_over ? `Result: ${s.result}.` : "";
    showValue(s.value);
    showMoves(s.moves);
    showClock(s.clock);
    showNotice(s.notice);
    $("undo").disabled = !s.can_undo;
    $("redo").disabled = !s.can_redo;
    $("hint").disabled = s.game_over;
    $("go").disabled = s.game_over;
    $("stop").disabled = s.thinking.length === 0;
    // What the page shows, for scripts and tests reading the page.
    Object.assign(document.body.dataset, {
      ply: s.ply, plies: s.plies, record: s.record, start: s.start || "", toMove: s.to_move || "",
      thinking: s.thinking.join(","), gameOver: s.game_over ? "1" : "",
    });
    if (s.limits) {
      $("depth").max = s.limits.max_depth;
      $("seconds").max = s.limits.max_seconds;
    }
    showSettings(s.settings);
  }

  // The settings fields follow the server's, except the one being edited.
  function showSettings(settings) {
    const editing = document.activeElement;
    const set = (id, value) => { if (editing !== $(id)) $(id).value = value; };
    set("human", settings.human);
    set("depth", settings.depth);
    set("mode", settings.seconds ? "seconds" : "depth");
    if (settings.seconds) set("seconds", settings.seconds);
    set("view", settings.view || "mover");
    showMode();
  }

  function showValue(value) {
    $("value-text").textContent = value ? value.text : "no value yet";
    $("bar-x").style.width = value ? `${Math.round(50 + 50 * value.bar)}%` : "50%";
    $("bar").dataset.known = value ? "1" : "";
  }

  // The moves up to the position shown, each a button to go back to it; the
  // moves past it (reached by redo) follow, faint.
  function showMoves(moves) {
    const list = $("moves");
    list.replaceChildren(...moves.map((m) => {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.ply = m.ply;
      button.textContent = `${m.ply}. ${m.side} ${m.square}`;
      if (m.ahead) item.dataset.ahead = "1";
      if (state && m.ply === state.ply) button.setAttribute("aria-current", "step");
      item.append(button);
      return item;
    }));
    const current = list.querySelector("[aria-current]");
    if (current) current.scrollIntoView({ block: "nearest", inline: "nearest" });
  }

  function clockText(seconds) {
    const whole = Math.floor(seconds);
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
  }

  // The server sends the clocks with each state; the running one ticks here.
  function showClock(clock) {
    clearInterval(clockTimer);
    const shownAt = Date.now();
    const paint = () => {
      const extra = (Date.now() - shownAt) / 1000;
      for (const side of ["X", "O"]) {
        const el = $(`clock-${side.toLowerCase()}`);
        el.textContent = `${side} ${clockText(clock[side] + (clock.running === side ? extra : 0))}`;
        el.dataset.running = clock.running === side ? "1" : "";
      }
    };
    paint();
    if (clock.running) clockTimer = setInterval(paint, 1000);
  }

  function showNotice(text) {
    $("notice").hidden = !text;
    $("notice").textContent = text || "";
  }

  function statusText(s) {
    const score = `X ${s.score[0]} · O ${s.score[1]}`;
    if (s.game_over) return `Game over.  ${score}`;
    const mover = s.to_move === 1 ? "X" : "O";
    let text = `${mover} to move.  ${score}`;
    if (s.passed) text = `${s.passed} has no move and passes. ${text}`;
    if (s.thinking.includes("move")) text += "  The engine is thinking…";
    else if (s.stopped) text += "  The engine stopped: press Engine move.";
    if (s.best.length) text += `  Best: ${s.best.join(", ")}.`;
    return text;
  }

  function showProgress(p) {
    const what = p.purpose === "hint" ? "hint" : "engine";
    const pv = p.pv.length ? `  pv ${p.pv.join(" ")}` : "";
    setThinking("running", `${what}: depth ${p.depth}  value ${p.value_text}  best ${p.best || "pass"}${pv}  ${p.seconds.toFixed(2)} s`, p.depth);
  }

  function showSearch(m) {
    const what = m.purpose === "hint" ? "hint" : "engine";
    switch (m.event) {
      case "queued": return setThinking("running", `${what}: waiting for the engine…`);
      case "started": return setThinking("running", `${what}: thinking…`);
      case "cancelled": return setThinking("idle", `${what}: stopped.`);
      case "failed": return setThinking("idle", `${what}: ${m.message}`);
      case "done": {
        const bound = m.timed_out && state ? `  (stopped at the server's limit of ${state.limits.max_seconds} s)` : "";
        if (m.purpose !== "move") return setThinking("idle", `hint: done.${bound}`);
        const ties = m.ties && m.ties.length > 1 ? `  (equal best: ${m.ties.join(" ")})` : "";
        const pv = m.pv.length ? `  pv ${m.pv.join(" ")}` : "";
        const stored = m.stored_depth ? ` (stored result of a depth-${m.stored_depth} search)` : "";
        return setThinking(
          "idle",
          `engine played ${m.best || "pass"}: depth ${m.depth}${stored}  value ${m.value_text}${ties}${pv}  ${m.seconds.toFixed(2)} s${bound}`,
          m.depth,
        );
      }
      default: return undefined;
    }
  }

  function setThinking(which, text, depth) {
    const line = $("thinking");
    line.dataset.state = which;
    line.textContent = text;
    if (depth !== undefined) line.dataset.depth = depth;
    else if (which === "running") delete line.dataset.depth;
  }

  function showError(text) {
    const box = $("error");
    box.textContent = text;
    box.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(() => { box.hidden = true; }, 5000);
  }

  // ------------------------------------------------------------------- input

  function bindControls() {
    $("board").addEventListener("click", (event) => {
      const square = event.target.closest("[data-square]");
      if (square && square.dataset.legal) send({ kind: "move", square: square.dataset.square });
    });
    // A click anywhere on the graph goes to the nearest ply across: every
    // ply gets the full height, so a finger need not hit a small dot.
    $("graph").addEventListener("click", (event) => {
      const points = Array.from($("graph").querySelectorAll("[data-ply]"));
      let nearest = null;
      let distance = Infinity;
      for (const point of points) {
        const box = point.getBoundingClientRect();
        const d = Math.abs(box.left + box.width / 2 - event.clientX);
        if (d < distance) { nearest = point; distance = d; }
      }
      if (nearest) send({ kind: "jump", ply: Number(nearest.dataset.ply) });
    });
    $("moves").addEventListener("click", (event) => {
      const move = event.target.closest("[data-ply]");
      if (move) send({ kind: "jump", ply: Number(move.dataset.ply) });
    });
    $("flip").addEventListener("click", () => {
      flipped = !flipped;
      $("board").classList.toggle("flipped", flipped);
      $("flip").setAttribute("aria-pressed", String(flipped));
    });
    $("new").addEventListener("click", () => send({ kind: "new" }));
    $("hint").addEventListener("click", () => send({ kind: "hint" }));
    $("go").addEventListener("click", () => send({ kind: "go" }));
    $("stop").addEventListener("click", () => send({ kind: "cancel" }));
    $("undo").addEventListener("click", () => send({ kind: "undo" }));
    $("redo").addEventListener("click", () => send({ kind: "redo" }));
    $("copy").addEventListener("click", copyRecord);
    for (const id of ["human", "depth", "seconds", "view"]) $(id).addEventListener("change", sendSettings);
    $("mode").addEventListener("change", () => { showMode(); sendSettings(); });
    $("paste").addEventListener("submit", (event) => {
      event.preventDefault();
      const text = $("paste-text").value.trim();
      if (text) send({ kind: "load", text });
    });
    document.addEventListener("keydown", onKey);
  }

  function showMode() {
    const bySeconds = $("mode").value === "seconds";
    $("seconds").hidden = !bySeconds;
    $("depth").title = bySeconds ? "depth of hints and of the graph" : "search depth";
  }

  function onKey(event) {
    if (event.target.closest("input, textarea, select") || event.ctrlKey || event.metaKey || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key === "arrowleft") return send({ kind: "undo" });
    if (key === "arrowright") return send({ kind: "redo" });
    if (key === "escape" || key === "backspace") { typed = ""; }
    else if (/^[a-h]$/.test(key)) { typed = key; }
    else if (/^[1-8]$/.test(key) && typed.length === 1) {
      send({ kind: "move", square: typed + key });
      typed = "";
    } else return undefined;
    $("typed").textContent = typed ? `typed: ${typed}_` : "";
    return undefined;
  }

  async function copyRecord() {
    const text = state ? (state.start ? `${state.start} ${state.record}` : state.record) : "";
    try {
      await navigator.clipboard.writeText(text);
      setThinking($("thinking").dataset.state, "record copied.");
    } catch (e) {
      const area = $("paste-text");
      area.value = text;
      area.select();
      showError("copying is not allowed here: the record is selected in the box below");
    }
  }

  bindControls();
  showMode();
  connect();
})();
