"use strict";
// The replay page: decodes the embedded run, then draws the track, the cars to scale, the
// timeline and the plots at the chosen time. Every text from the data goes in through
// textContent, never as markup. window.vorneReplay is the page's handle for scripts and tests.
(function () {
  const api = { ready: false, error: null };
  window.vorneReplay = api;

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const fmt = (v, d) => (v === null || v === undefined || !isFinite(v) ? "–" : v.toFixed(d));
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  async function inflate(b64) {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // Integers, row r quantised by scales[r], stored as differences along each row: rows x length.
  async function decodeRows(enc) {
    const raw = await inflate(enc.data);
    const ints = new Int32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
    const out = new Float64Array(ints.length);
    for (let r = 0; r < enc.rows; r++) {
      let acc = 0;
      const base = r * enc.length;
      for (let i = 0; i < enc.length; i++) {
        acc += ints[base + i];
        out[base + i] = acc * enc.scales[r];
      }
    }
    return out;
  }

  function start(data, series, steps, tracks) {
    const n = data.cars.length;
    const S = steps.length;
    const channels = data.channels;
    const ch = (name) => channels.indexOf(name);
    // series: channel-major, then car, then sample.
    const column = (c, car) => series.subarray((c * n + car) * S, (c * n + car + 1) * S);
    const X = [], Y = [], YAW = [], SPEED = [], LAT = [], PROG = [];
    for (let k = 0; k < n; k++) {
      X.push(column(ch("x"), k)); Y.push(column(ch("y"), k)); YAW.push(column(ch("yaw"), k));
      SPEED.push(column(ch("speed"), k)); LAT.push(column(ch("lateral_acceleration"), k));
      PROG.push(ch("progress") >= 0 ? column(ch("progress"), k) : null);
    }
    const times = new Float64Array(S);
    for (let i = 0; i < S; i++) times[i] = steps[i] * data.dt;
    const tEnd = Math.max(times[S - 1], data.dt);
    const ev = data.events;
    const cars = data.cars;

    const state = { t: 0, playing: false, speed: 1, follow: -1, followZoom: 40, userZoom: 1, pan: [0, 0] };

    // ---- world bounds ---------------------------------------------------------------------
    let bounds = data.bounds.slice();
    const pad = 0.5;
    bounds = [bounds[0] - pad, bounds[1] - pad, bounds[2] + pad, bounds[3] + pad];

    // ---- header, legend, tables -------------------------------------------------------------
    $("title").textContent = data.title;
    $("subtitle").textContent = data.subtitle;
    document.title = data.title;
    const legendItems = [];
    const followSelect = $("follow");
    cars.forEach((car, k) => {
      const li = el("li");
      const sw = el("span", "swatch");
      sw.style.background = car.colour;
      const pos = el("span", "pos", "");
      const name = el("span", "name", car.name);
      name.title = car.name;
      const status = el("span", "status", "");
      li.append(sw, pos, name, status);
      li.addEventListener("click", () => follow(state.follow === k ? -1 : k));
      $("legend").append(li);
      legendItems.push({ li, pos, status });
      const opt = el("option", null, car.name);
      opt.value = String(k);
      followSelect.append(opt);
    });
    followSelect.addEventListener("change", () => follow(parseInt(followSelect.value, 10)));

    if (data.results) {
      $("results-block").hidden = false;
      const table = $("results");
      const head = el("tr");
      ["#", "car", "time [s]", "laps", "best lap", "penalty"].forEach((h) => head.append(el("th", null, h)));
      table.append(head);
      for (const row of data.results.classification) {
        const tr = el("tr");
        const k = cars.findIndex((c) => c.name === row.name);
        const who = el("td");
        const sw = el("span", "swatch");
        sw.style.background = k >= 0 ? cars[k].colour : "#888";
        who.append(sw, document.createTextNode(" " + row.name));
        let time;
        if (row.status === "finished") time = fmt(row.race_time, 3);
        else if (row.status === "retired") time = "retired";
        else time = "unfinished";
        const timeCell = el("td", "num", time);
        if (row.retirement) timeCell.title = row.retirement.reason;
        tr.append(el("td", "num", String(row.position)), who, timeCell, el("td", "num", String(row.laps)),
          el("td", "num", row.best_lap ? fmt(row.best_lap.time, 3) : "–"),
          el("td", "num", row.penalty_time ? "+" + fmt(row.penalty_time, 1) + " s" : ""));
        table.append(tr);
      }
      for (const r of data.results.refused || []) {
        const tr = el("tr");
        const cell = el("td", null, "refused: " + r.name + " — " + r.reason);
        cell.colSpan = 6;
        tr.append(cell);
        table.append(tr);
      }
    }
    const incidents = ev.incidents || [];
    if (incidents.length) {
      $("incidents-block").hidden = false;
      for (const inc of incidents) {
        const li = el("li", inc.seconds > 0 ? "penalty" : "");
        li.append(el("span", "t", "t " + fmt(inc.time, 2) + " s  "));
        if (inc.seconds > 0) {
          li.append(el("span", "sec", "+" + inc.seconds + " s "), document.createTextNode(inc.blame.map((k) => cars[k].name).join(", ") + ": "));
        }
        li.append(document.createTextNode(inc.reason));
        li.addEventListener("click", () => { pause(); seek(Math.max(0, inc.time - 1)); });
        $("incidents").append(li);
      }
    }
    for (const [label, value] of data.meta) {
      $("meta").append(el("dt", null, label), el("dd", null, value));
    }
    if (data.verify) {
      const banner = $("banner");
      banner.hidden = false;
      banner.className = data.verify.ok ? "good" : "bad";
      $("banner-text").textContent = data.verify.headline;
      if (data.verify.lines.length) {
        banner.querySelector("details").hidden = false;
        $("banner-details").textContent = data.verify.lines.join("\n");
      }
      if (!data.verify.ok && data.verify.time !== null) $("key-part").textContent = ", the magenta line where the replay parts from the record";
    }

    // ---- sampling ---------------------------------------------------------------------------
    function locate(t) {
      if (t <= times[0]) return [0, 0];
      if (t >= times[S - 1]) return [S - 1, 0];
      let lo = 0, hi = S - 1;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (times[mid] <= t) lo = mid; else hi = mid;
      }
      return [lo, (t - times[lo]) / (times[hi] - times[lo])];
    }
    function at(arr, i, f) { return f > 0 ? arr[i] + (arr[i + 1] - arr[i]) * f : arr[i]; }
    function pose(k, t) {
      const [i, f] = locate(t);
      return { x: at(X[k], i, f), y: at(Y[k], i, f), yaw: at(YAW[k], i, f), speed: at(SPEED[k], i, f),
        lat: at(LAT[k], i, f), progress: PROG[k] ? at(PROG[k], i, f) : null };
    }

    // ---- canvases ---------------------------------------------------------------------------
    const dpr = window.devicePixelRatio || 1;
    function fit(canvas) {
      const w = Math.max(1, Math.round(canvas.clientWidth)), h = Math.max(1, Math.round(canvas.clientHeight));
      if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
        canvas.width = Math.round(w * dpr);
        canvas.height = Math.round(h * dpr);
      }
      return [w, h];
    }

    function trackPaths() {
      const outline = new Path2D();
      const ring = (pts) => {
        outline.moveTo(pts[0], pts[1]);
        for (let i = 2; i < pts.length; i += 2) outline.lineTo(pts[i], pts[i + 1]);
        outline.closePath();
      };
      // A map's walls enclose its free space; without walls the edges do.
      if (tracks && tracks.walls) { for (const wall of tracks.walls) ring(wall); }
      else if (tracks) { ring(tracks.left); ring(tracks.right); }
      return outline;
    }
    const surface = trackPaths();
    const fullPaths = [];
    if (!tracks) {
      for (let k = 0; k < n; k++) {
        const p = new Path2D();
        const step = Math.max(1, Math.floor(S / 4000));
        p.moveTo(X[k][0], Y[k][0]);
        for (let i = step; i < S; i += step) p.lineTo(X[k][i], Y[k][i]);
        p.lineTo(X[k][S - 1], Y[k][S - 1]);
        fullPaths.push(p);
      }
    }

    const trackCanvas = $("track");
    function camera() {
      const w = trackCanvas.clientWidth, h = trackCanvas.clientHeight;
      if (state.follow >= 0) {
        const p = pose(state.follow, state.t);
        return { scale: state.followZoom * state.userZoom, cx: p.x, cy: p.y, width: w, height: h };
      }
      const bw = bounds[2] - bounds[0], bh = bounds[3] - bounds[1];
      const scale = Math.min(w / bw, h / bh) * state.userZoom;
      return { scale, cx: (bounds[0] + bounds[2]) / 2 + state.pan[0], cy: (bounds[1] + bounds[3]) / 2 + state.pan[1], width: w, height: h };
    }
    function worldTransform(ctx, cam) {
      ctx.setTransform(dpr * cam.scale, 0, 0, -dpr * cam.scale, dpr * (cam.width / 2 - cam.cx * cam.scale), dpr * (cam.height / 2 + cam.cy * cam.scale));
    }
    function toScreen(cam, x, y) { return [cam.width / 2 + (x - cam.cx) * cam.scale, cam.height / 2 - (y - cam.cy) * cam.scale]; }

    function statusAt(k, t) {
      const fin = ev.finishes.find((f) => f[0] === k && f[1] <= t);
      if (fin) return { done: true, text: "finished " + fmt(fin[1], 2) + " s", order: [0, fin[1]] };
      const ret = ev.retirements.find((r) => r[0] === k && r[1] <= t);
      const laps = ev.laps.filter((l) => l[0] === k && l[2] <= t).length;
      if (ret) return { done: true, text: "retired: " + ret[2], order: [2, -laps] };
      const p = pose(k, t);
      const lapText = data.laps ? "lap " + Math.min(laps + 1, data.laps) + "/" + data.laps : "";
      return { done: false, text: [lapText, fmt(p.speed, 1) + " m/s"].filter(Boolean).join(" · "), order: [1, -(p.progress || 0)] };
    }

    function drawTrack() {
      const [w, h] = fit(trackCanvas);
      const ctx = trackCanvas.getContext("2d");
      const cam = camera();
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.fillStyle = "#16241a";
      ctx.fillRect(0, 0, w, h);
      worldTransform(ctx, cam);
      const px = 1 / cam.scale;
      if (tracks) {
        ctx.fillStyle = "#3b3f47";
        ctx.fill(surface, "evenodd");
        ctx.lineWidth = 1.5 * px;
        ctx.strokeStyle = "#cfd3da";
        ctx.stroke(surface);
        // The start line, chequered across the track.
        const [lx, ly, rx, ry] = tracks.start;
        const pieces = 10;
        ctx.lineWidth = Math.max(3 * px, 0.12);
        for (let i = 0; i < pieces; i++) {
          ctx.strokeStyle = i % 2 ? "#111111" : "#f2f2f2";
          ctx.beginPath();
          ctx.moveTo(lx + (rx - lx) * i / pieces, ly + (ry - ly) * i / pieces);
          ctx.lineTo(lx + (rx - lx) * (i + 1) / pieces, ly + (ry - ly) * (i + 1) / pieces);
          ctx.stroke();
        }
      } else {
        // No track: a metre grid and each car's whole path.
        const step = cam.scale > 20 ? 1 : 10;
        ctx.lineWidth = px;
        ctx.strokeStyle = "#24362a";
        const x0 = Math.floor((cam.cx - w / 2 / cam.scale) / step) * step, x1 = cam.cx + w / 2 / cam.scale;
        const y0 = Math.floor((cam.cy - h / 2 / cam.scale) / step) * step, y1 = cam.cy + h / 2 / cam.scale;
        ctx.beginPath();
        for (let x = x0; x <= x1; x += step) { ctx.moveTo(x, y0); ctx.lineTo(x, y1); }
        for (let y = y0; y <= y1; y += step) { ctx.moveTo(x0, y); ctx.lineTo(x1, y); }
        ctx.stroke();
        ctx.globalAlpha = 0.35;
        ctx.lineWidth = 2 * px;
        fullPaths.forEach((p, k) => { ctx.strokeStyle = cars[k].colour; ctx.stroke(p); });
        ctx.globalAlpha = 1;
      }
      // Trails: the last two seconds of each car.
      const [i1] = locate(state.t);
      const [i0] = locate(state.t - 2);
      ctx.lineWidth = 2 * px;
      ctx.globalAlpha = 0.55;
      for (let k = 0; k < n; k++) {
        ctx.strokeStyle = cars[k].colour;
        ctx.beginPath();
        ctx.moveTo(X[k][i0], Y[k][i0]);
        for (let i = i0 + 1; i <= i1; i++) ctx.lineTo(X[k][i], Y[k][i]);
        const p = pose(k, state.t);
        ctx.lineTo(p.x, p.y);
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
      // Recorded states where the replay parts from the record: dashed outlines at checkpoints.
      if (data.verify && data.verify.ghosts) {
        const g = data.verify.ghosts;
        let c = -1;
        for (let j = 0; j < g.steps.length; j++) if (g.steps[j] * data.dt <= state.t + 1e-9) c = j;
        if (c >= 0) {
          ctx.setLineDash([4 * px, 3 * px]);
          ctx.lineWidth = 1.5 * px;
          ctx.strokeStyle = "#ff2dd4";
          for (let k = 0; k < n; k++) {
            const [gx, gy, gyaw] = g.poses[c][k];
            ctx.save();
            ctx.translate(gx, gy);
            ctx.rotate(gyaw);
            ctx.strokeRect(-cars[k].rear, -cars[k].half_width, cars[k].front + cars[k].rear, 2 * cars[k].half_width);
            ctx.restore();
          }
          ctx.setLineDash([]);
        }
      }
      // The cars, to scale: a box around the centre of gravity, a white bar across the nose.
      const order = [];
      for (let k = 0; k < n; k++) order.push(k);
      if (state.follow >= 0) { order.splice(state.follow, 1); order.push(state.follow); }
      const poses = [];
      for (const k of order) {
        const car = cars[k];
        const p = pose(k, state.t);
        poses[k] = p;
        const length = car.front + car.rear;
        ctx.save();
        ctx.translate(p.x, p.y);
        ctx.rotate(p.yaw);
        ctx.fillStyle = car.colour;
        ctx.fillRect(-car.rear, -car.half_width, length, 2 * car.half_width);
        if (length * cam.scale >= 14) {
          ctx.fillStyle = "#ffffff";
          ctx.fillRect(car.front - 0.12 * length, -car.half_width, 0.12 * length, 2 * car.half_width);
          ctx.lineWidth = px;
          ctx.strokeStyle = "#000000";
          ctx.strokeRect(-car.rear, -car.half_width, length, 2 * car.half_width);
        }
        ctx.restore();
      }
      // Markers and names in screen space: a ring around cars too small to find, then the name.
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.font = "12px system-ui, sans-serif";
      ctx.textBaseline = "middle";
      for (const k of order) {
        const car = cars[k];
        const [sx, sy] = toScreen(cam, poses[k].x, poses[k].y);
        if (sx < -50 || sy < -50 || sx > w + 50 || sy > h + 50) continue;
        const length = (car.front + car.rear) * cam.scale;
        if (length < 14) {
          ctx.lineWidth = 2;
          ctx.strokeStyle = car.colour;
          ctx.beginPath();
          ctx.arc(sx, sy, 9, 0, 2 * Math.PI);
          ctx.stroke();
        }
        const off = Math.max(12, length * 0.6);
        ctx.lineWidth = 3;
        ctx.strokeStyle = "#000000c0";
        ctx.strokeText(car.name, sx + off, sy - off);
        ctx.fillStyle = car.colour;
        ctx.fillText(car.name, sx + off, sy - off);
      }
      return cam;
    }

    // ---- timeline ---------------------------------------------------------------------------
    const timeline = $("timeline");
    function drawTimeline() {
      const [w, h] = fit(timeline);
      const ctx = timeline.getContext("2d");
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.fillStyle = "#1a1e24";
      ctx.fillRect(0, 0, w, h);
      const x = (t) => 6 + (w - 12) * clamp(t / tEnd, 0, 1);
      ctx.fillStyle = "#2c323b";
      ctx.fillRect(6, h - 10, w - 12, 4);
      ctx.fillStyle = "#5b6370";
      ctx.fillRect(6, h - 10, x(state.t) - 6, 4);
      const lane = Math.min(6, (h - 24) / Math.max(n, 1));
      for (const [k, , t] of ev.laps) {
        ctx.fillStyle = cars[k].colour;
        ctx.fillRect(Math.round(x(t)) - 1, 12 + k * lane, 2, Math.max(lane - 1, 2));
      }
      ctx.font = "10px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.textBaseline = "top";
      for (const inc of ev.incidents || []) {
        if (!(inc.seconds > 0)) continue;
        ctx.fillStyle = "#ff453a";
        ctx.fillText("▼", x(inc.time), 0);
      }
      for (const [k, t] of ev.finishes) { ctx.fillStyle = cars[k].colour; ctx.fillText("◆", x(t), h - 22); }
      for (const [k, t] of ev.retirements) { ctx.fillStyle = cars[k].colour; ctx.fillText("×", x(t), h - 22); }
      if (data.verify && !data.verify.ok && data.verify.time !== null) {
        ctx.fillStyle = "#ff2dd4";
        ctx.fillRect(Math.round(x(data.verify.time)) - 1, 0, 3, h);
      }
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(Math.round(x(state.t)) - 1, 0, 2, h);
    }
    function timeAt(clientX) {
      const r = timeline.getBoundingClientRect();
      return clamp((clientX - r.left - 6) / (r.width - 12), 0, 1) * tEnd;
    }
    let scrubbing = false;
    timeline.addEventListener("pointerdown", (e) => { scrubbing = true; timeline.setPointerCapture(e.pointerId); seek(timeAt(e.clientX)); });
    timeline.addEventListener("pointermove", (e) => { if (scrubbing) seek(timeAt(e.clientX)); });
    timeline.addEventListener("pointerup", () => { scrubbing = false; });

    // ---- plots ------------------------------------------------------------------------------
    function makePlot(canvas, values) {
      let base = null, baseSize = "";
      let lo = Infinity, hi = -Infinity;
      for (const arr of values) for (let i = 0; i < arr.length; i++) { if (arr[i] < lo) lo = arr[i]; if (arr[i] > hi) hi = arr[i]; }
      if (!isFinite(lo)) { lo = 0; hi = 1; }
      if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
      const margin = (hi - lo) * 0.05; lo -= margin; hi += margin;
      const left = 40, right = 8, top = 6, bottom = 18;
      function render(w, h) {
        const off = document.createElement("canvas");
        off.width = Math.round(w * dpr); off.height = Math.round(h * dpr);
        const ctx = off.getContext("2d");
        ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
        ctx.fillStyle = "#111418"; ctx.fillRect(0, 0, w, h);
        const px = (t) => left + (w - left - right) * t / tEnd;
        const py = (v) => top + (h - top - bottom) * (hi - v) / (hi - lo);
        ctx.strokeStyle = "#2c323b"; ctx.fillStyle = "#9aa2ad"; ctx.lineWidth = 1;
        ctx.font = "10px system-ui, sans-serif"; ctx.textAlign = "right"; ctx.textBaseline = "middle";
        for (let j = 0; j <= 4; j++) {
          const v = lo + (hi - lo) * j / 4;
          ctx.beginPath(); ctx.moveTo(left, py(v)); ctx.lineTo(w - right, py(v)); ctx.stroke();
          const label = v.toFixed(Math.abs(hi - lo) < 5 ? 1 : 0);
          ctx.fillText(/^-0(\.0)?$/.test(label) ? label.slice(1) : label, left - 4, py(v));
        }
        ctx.textAlign = "center"; ctx.textBaseline = "top";
        for (let j = 0; j <= 5; j++) {
          ctx.textAlign = j === 0 ? "left" : j === 5 ? "right" : "center";
          ctx.fillText((tEnd * j / 5).toFixed(tEnd < 10 ? 1 : 0) + " s", px(tEnd * j / 5), h - bottom + 4);
        }
        const stride = Math.max(1, Math.floor(S / (2 * (w - left - right))));
        values.forEach((arr, k) => {
          ctx.strokeStyle = cars[k].colour; ctx.lineWidth = 1.2;
          ctx.beginPath(); ctx.moveTo(px(times[0]), py(arr[0]));
          for (let i = stride; i < S; i += stride) ctx.lineTo(px(times[i]), py(arr[i]));
          ctx.lineTo(px(times[S - 1]), py(arr[S - 1]));
          ctx.stroke();
        });
        return off;
      }
      return function draw() {
        const [w, h] = fit(canvas);
        const size = w + "x" + h;
        if (size !== baseSize) { base = render(w, h); baseSize = size; }
        const ctx = canvas.getContext("2d");
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.drawImage(base, 0, 0);
        ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
        const x = left + (w - left - right) * state.t / tEnd;
        ctx.fillStyle = "#ffffff"; ctx.fillRect(Math.round(x), top, 1, h - top - bottom);
      };
    }
    const plots = [makePlot($("plot-speed"), SPEED), makePlot($("plot-lateral"), LAT)];

    // ---- the frame --------------------------------------------------------------------------
    let lastCamera = null;
    function render() {
      lastCamera = drawTrack();
      drawTimeline();
      for (const draw of plots) draw();
      const statuses = cars.map((_, k) => statusAt(k, state.t));
      const ranked = cars.map((_, k) => k).sort((a, b) => {
        const oa = statuses[a].order, ob = statuses[b].order;
        return oa[0] - ob[0] || oa[1] - ob[1] || a - b;
      });
      ranked.forEach((k, place) => { legendItems[k].pos.textContent = data.laps ? "P" + (place + 1) : ""; });
      statuses.forEach((s, k) => {
        legendItems[k].status.textContent = s.text;
        legendItems[k].li.classList.toggle("followed", state.follow === k);
      });
      $("clock").textContent = "t " + fmt(state.t, 2) + " / " + fmt(tEnd, 2) + " s  (step " + Math.round(state.t / data.dt) + ")";
      followSelect.value = String(state.follow);
    }
    function seek(t) { state.t = clamp(t, 0, tEnd); render(); }
    function follow(k) { state.follow = k >= 0 && k < n ? k : -1; state.userZoom = 1; state.pan = [0, 0]; render(); }
    let lastFrame = null;
    function tick(now) {
      if (!state.playing) return;
      if (lastFrame !== null) state.t += (now - lastFrame) / 1000 * state.speed;
      lastFrame = now;
      if (state.t >= tEnd) { state.t = tEnd; pause(); }
      render();
      if (state.playing) requestAnimationFrame(tick);
    }
    function play() {
      if (state.playing) return;
      if (state.t >= tEnd) state.t = 0;
      state.playing = true; lastFrame = null; $("play").textContent = "Pause";
      requestAnimationFrame(tick);
    }
    function pause() { state.playing = false; $("play").textContent = "Play"; render(); }
    $("play").addEventListener("click", () => (state.playing ? pause() : play()));
    $("speed").addEventListener("change", (e) => { state.speed = parseFloat(e.target.value); });
    document.addEventListener("keydown", (e) => {
      if (e.target instanceof HTMLSelectElement) return;
      if (e.key === " ") { e.preventDefault(); state.playing ? pause() : play(); }
      else if (e.key === "ArrowRight") seek(state.t + (e.shiftKey ? 0.1 : 1));
      else if (e.key === "ArrowLeft") seek(state.t - (e.shiftKey ? 0.1 : 1));
      else if (e.key === "f" || e.key === "F") follow(state.follow + 1 < n ? state.follow + 1 : -1);
    });
    trackCanvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      state.userZoom = clamp(state.userZoom * Math.pow(1.0015, -e.deltaY), 0.2, 200);
      render();
    }, { passive: false });
    let drag = null;
    trackCanvas.addEventListener("pointerdown", (e) => { drag = [e.clientX, e.clientY]; trackCanvas.setPointerCapture(e.pointerId); });
    trackCanvas.addEventListener("pointermove", (e) => {
      if (!drag || state.follow >= 0 || !lastCamera) return;
      state.pan[0] -= (e.clientX - drag[0]) / lastCamera.scale;
      state.pan[1] += (e.clientY - drag[1]) / lastCamera.scale;
      drag = [e.clientX, e.clientY];
      render();
    });
    trackCanvas.addEventListener("pointerup", () => { drag = null; });
    trackCanvas.addEventListener("dblclick", () => { state.userZoom = 1; state.pan = [0, 0]; render(); });
    new ResizeObserver(() => render()).observe(document.body);

    // The fragment picks the first view: #t=12.5&follow=2&zoom=60&speed=4&play
    const options = new URLSearchParams(location.hash.slice(1));
    if (options.has("zoom")) state.followZoom = parseFloat(options.get("zoom")) || state.followZoom;
    if (options.has("speed")) state.speed = parseFloat(options.get("speed")) || 1;
    if (options.has("follow")) {
      const want = options.get("follow");
      const byName = cars.findIndex((c) => c.name === want);
      state.follow = byName >= 0 ? byName : clamp(parseInt(want, 10), -1, n - 1);
      if (!isFinite(state.follow)) state.follow = -1;
    }
    state.t = options.has("t") ? clamp(parseFloat(options.get("t")) || 0, 0, tEnd) : 0;
    render();
    if (options.has("play")) play();

    Object.assign(api, {
      seek, follow, play, pause,
      setZoom(pxPerMetre) { state.followZoom = pxPerMetre; state.userZoom = 1; render(); },
      time: () => state.t,
      duration: tEnd,
      view: () => { const c = camera(); return { scale: c.scale, cx: c.cx, cy: c.cy, width: c.width, height: c.height }; },
      cars: cars.map((c) => ({ name: c.name, colour: c.colour })),
      sampleTimes: () => Array.from(times),
      pose: (k, t) => pose(k, t === undefined ? state.t : t),
    });
  }

  async function main() {
    const t0 = performance.now();
    try {
      const data = JSON.parse(document.getElementById("vorne-data").textContent);
      const steps = await decodeRows(data.steps);
      const series = await decodeRows(data.series);
      let tracks = null;
      if (data.track) {
        tracks = { left: await decodeRows(data.track.left), right: await decodeRows(data.track.right), start: data.track.start };
        if (data.track.walls) {
          tracks.walls = [];
          for (const wall of data.track.walls) tracks.walls.push(await decodeRows(wall));
        }
      }
      start(data, series, steps, tracks);
      api.loadMs = performance.now() - t0;
      api.ready = true;
      document.documentElement.dataset.ready = "1";
    } catch (error) {
      api.error = String(error && error.stack ? error.stack : error);
      document.documentElement.dataset.ready = "error";
      const banner = document.getElementById("banner");
      banner.hidden = false;
      banner.className = "bad";
      document.getElementById("banner-text").textContent = "This page could not show its run: " + String(error);
      throw error;
    }
  }
  main();
})();
