// The phone page of rova-record: log in, the recorder's status, the card's
// recordings by day, a player, download, protect, delete and the live view.
// Plain script over the recorder's HTTP API (recorder/src/http.h), no build
// step: the recorder serves this file as it is at /static/app.js.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  // A page of tiles fits a phone's screen a few times over; "Show more"
  // asks for the next one.
  const PAGE = 24;
  const STATUS_EVERY_MS = 5000;
  // A protect answers 202 while the copy is being made; it is asked again
  // until done (the same request: the server does not copy twice).
  const PROTECT_POLL_MS = 1000;
  const PROTECT_GIVE_UP_MS = 120000;

  const KIND_NAMES = { movie: "Movie", parking: "Parking", event: "Event", photo: "Photo" };

  const view = {
    day: "",        // "" every day
    kind: "",       // "" every kind
    total: 0,
    shown: [],      // the recordings in the grid, newest first
    current: null,  // the recording in the player
    file: null,     // the file of it shown
    statusTimer: 0,
    loggedIn: false,  // a 401 then means the session ended
  };

  // ------------------------------------------------------------ the API

  class ApiError extends Error {
    constructor(status, detail, retryAfter) {
      super(detail || `HTTP ${status}`);
      this.status = status;  // 0: no answer at all
      this.detail = detail || "";
      this.retryAfter = retryAfter;
    }
  }

  // One request; the JSON answer, or an ApiError.  A 401 on anything but
  // the login means the session is gone: the login comes back.
  async function api(method, path, body) {
    const init = { method, credentials: "same-origin", cache: "no-store", headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, "");
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const err = new ApiError(res.status, data && data.error, Number(res.headers.get("Retry-After")) || 0);
      if (res.status === 401 && path !== "/api/login") {
        showLogin(view.loggedIn ? "Your session has ended. Please log in again." : "");
      }
      throw err;
    }
    return { status: res.status, data: data || {} };
  }

  // What went wrong, in words for the person holding the phone.  The
  // server's own reason follows where it adds something they can act on.
  function plain(err) {
    const detail = err.detail ? ` (${err.detail})` : "";
    switch (err.status) {
      case 0: return "The dashcam does not answer. Is the phone still on the dashcam's Wi-Fi?";
      case 401: return "Please log in again.";
      case 404: return "That recording is no longer on the card.";
      case 409: return `That cannot be done to this recording now${detail}.`;
      case 429: {
        const n = err.retryAfter;
        return `Too many wrong tries. Wait ${n ? `${n} second${n === 1 ? "" : "s"}` : "a moment"}, then try again.`;
      }
      case 503: return `The card cannot answer right now${detail}. Try again in a moment.`;
      case 507: return "The card has no room left for a protected copy.";
      default: return `Something went wrong: error ${err.status}${detail}.`;
    }
  }

  let messageTimer = 0;
  function say(text, isError) {
    const m = $("message");
    m.textContent = text;
    m.classList.toggle("bad", !!isError);
    m.hidden = false;
    clearTimeout(messageTimer);
    // An error stays longer than news; a tap takes either away.
    messageTimer = setTimeout(() => { m.hidden = true; }, isError ? 15000 : 6000);
  }
  function failed(what, err) {
    if (err.status === 401) {
      return;  // the login says it
    }
    say(`${what}: ${plain(err)}`, true);
  }

  // ------------------------------------------------------------ words

  function bytes(n) {
    if (n === null || n === undefined) {
      return "unknown size";
    }
    const units = ["bytes", "kB", "MB", "GB", "TB"];
    let i = 0;
    let v = n;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    return i === 0 ? `${v} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
  }

  // "2026-12-21" as the phone's language says a day; made from its
  // numbers, so that no time zone moves it to another day.
  function dayName(day) {
    const [y, m, d] = day.split("-").map(Number);
    return new Date(y, m - 1, d).toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
  }
  const clock = (rec) => rec.time.slice(11, 19);
  // A clip's length, "1:00"; empty when the card does not say it (a clip
  // still being recorded, or one a power cut ended).
  function length(rec) {
    if (typeof rec.duration !== "number") {
      return "";
    }
    const s = Math.round(rec.duration);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
  }
  const kindName = (rec) => KIND_NAMES[rec.type] || rec.type;
  const baseName = (name) => name.slice(name.lastIndexOf("/") + 1);

  // ------------------------------------------------------------ login

  function showLogin(why) {
    view.loggedIn = false;
    stopStatus();
    stopLive();
    $("app").hidden = true;
    $("logout").hidden = true;
    $("login").hidden = false;
    const e = $("login-error");
    e.textContent = why || "";
    e.hidden = !why;
    $("password").focus();
  }

  async function logIn(event) {
    event.preventDefault();
    const button = $("login").querySelector("button");
    const e = $("login-error");
    button.disabled = true;
    try {
      await api("POST", "/api/login", { password: $("password").value });
      $("password").value = "";
      e.hidden = true;
      await showApp();
    } catch (err) {
      e.textContent = err.status === 401 ? "Wrong password or PIN." : plain(err);
      e.hidden = false;
    } finally {
      button.disabled = false;
    }
  }

  async function logOut() {
    try {
      await api("POST", "/api/logout");
    } catch (err) {
      // Gone already or no answer: the login shows all the same.
    }
    closeViewer();
    showLogin("");
  }

  async function showApp() {
    view.loggedIn = true;
    $("login").hidden = true;
    $("app").hidden = false;
    $("logout").hidden = false;
    await Promise.all([refreshStatus(), loadRecordings("first"), probeLive()]);
    startStatus();
  }

  // ------------------------------------------------------------ status

  const STATES = {
    recording: "Recording",
    starting: "Starting",
    stopping: "Stopping",
    "waiting-for-card": "Not recording: no card",
  };

  async function refreshStatus() {
    let s;
    try {
      s = (await api("GET", "/status")).data;
    } catch (err) {
      if (err.status !== 401) {
        $("state").textContent = "No answer from the dashcam";
        $("state-dot").className = "dot off";
      }
      return;
    }
    $("state").textContent = STATES[s.state] || s.state;
    $("state-dot").className = s.state === "recording" ? "dot on" : "dot off";
    $("free").textContent = bytes(s.free_bytes);
    $("events").textContent = String(s.events);
    $("photos").textContent = String(s.photos);
    const e = $("last-error");
    e.textContent = s.last_error ? `Last problem: ${s.last_error}` : "";
    e.hidden = !s.last_error;
  }

  function startStatus() {
    stopStatus();
    view.statusTimer = setInterval(() => {
      if (document.visibilityState === "visible") {
        refreshStatus();
      }
    }, STATUS_EVERY_MS);
  }
  function stopStatus() {
    clearInterval(view.statusTimer);
    view.statusTimer = 0;
  }

  // ------------------------------------------------------------ days and grid

  function query(offset, limit) {
    const q = new URLSearchParams();
    if (view.day) {
      q.set("day", view.day);
    }
    if (view.kind) {
      q.set("type", view.kind);
    }
    q.set("offset", String(offset));
    q.set("limit", String(limit));
    return q.toString();
  }

  // "first": the first page (a new day or kind chosen); "more": the next
  // page after those shown.
  async function loadRecordings(mode) {
    const offset = mode === "more" ? view.shown.length : 0;
    let listing;
    try {
      listing = (await api("GET", `/api/recordings?${query(offset, PAGE)}`)).data;
    } catch (err) {
      failed("The recordings could not be listed", err);
      return;
    }
    view.total = listing.total;
    if (mode === "more") {
      // Recordings made since the first page push the list down: the next
      // page then begins with some already shown.
      const have = new Set(view.shown.map((r) => r.id));
      view.shown = view.shown.concat(listing.recordings.filter((r) => !have.has(r.id)));
    } else {
      view.shown = listing.recordings;
    }
    renderDays(listing.days);
    renderGrid();
  }

  // After a protect or a delete the grid changes in place, so that the
  // person keeps their place in it (a page read again would hold other
  // recordings once new ones came); only the days' counts are read again.
  async function refreshDays() {
    try {
      const listing = (await api("GET", `/api/recordings?${query(0, 1)}`)).data;
      view.total = listing.total;
      renderDays(listing.days);
    } catch (err) {
      // The counts stay as they were; the grid is right all the same.
    }
    renderGrid();
  }
  function replaceShown(rec) {
    view.shown = view.shown.map((r) => (r.id === rec.id ? rec : r));
  }
  function dropShown(id) {
    const before = view.shown.length;
    view.shown = view.shown.filter((r) => r.id !== id);
    view.total -= before - view.shown.length;
  }

  function chip(text, pressed, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "chip";
    b.textContent = text;
    b.setAttribute("aria-pressed", pressed ? "true" : "false");
    b.addEventListener("click", onClick);
    return b;
  }

  function renderDays(days) {
    const box = $("days");
    box.replaceChildren();
    const all = days.reduce((n, d) => n + d.recordings, 0);
    box.append(chip(`All days (${all})`, view.day === "", () => pickDay("")));
    for (const d of days) {
      const b = chip(`${dayName(d.day)} (${d.recordings})`, view.day === d.day, () => pickDay(d.day));
      b.dataset.day = d.day;
      box.append(b);
    }
  }

  function pickDay(day) {
    view.day = day;
    loadRecordings("first");
  }

  function renderGrid() {
    const grid = $("grid");
    grid.replaceChildren();
    let lastDay = "";
    for (const rec of view.shown) {
      // With every day shown, each day's recordings under its name.
      if (!view.day && rec.day !== lastDay) {
        const h = document.createElement("li");
        h.className = "day-head";
        h.textContent = dayName(rec.day);
        grid.append(h);
        lastDay = rec.day;
      }
      grid.append(tile(rec));
    }
    $("empty").hidden = view.shown.length > 0;
    const more = $("more");
    more.hidden = view.shown.length >= view.total;
    more.textContent = `Show more (${view.total - view.shown.length} left)`;
  }

  function placeholder(rec) {
    const p = document.createElement("span");
    p.className = `placeholder ${rec.type}`;
    p.setAttribute("aria-hidden", "true");
    const k = document.createElement("span");
    k.textContent = kindName(rec);
    const t = document.createElement("span");
    t.textContent = clock(rec);
    p.append(k, t);
    return p;
  }

  function tile(rec) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.className = "tile";
    b.dataset.id = rec.id;
    b.dataset.type = rec.type;
    const label = `${kindName(rec)}, ${dayName(rec.day)} ${clock(rec)}${rec.protected ? ", protected" : ""}`;
    b.setAttribute("aria-label", label);
    if (rec.thumbnail) {
      // Made on the recorder when first asked for: one not ready yet is
      // asked for again a few times (503), then the placeholder stays.
      const img = document.createElement("img");
      img.alt = `${kindName(rec)} at ${clock(rec)}`;
      img.loading = "lazy";
      let tries = 0;
      img.addEventListener("error", () => {
        if (++tries <= 3 && img.isConnected) {
          setTimeout(() => { img.src = `${rec.thumbnail}`; }, 1500 * tries);
        } else if (img.isConnected) {
          img.replaceWith(placeholder(rec));
        }
      });
      img.src = rec.thumbnail;
      b.append(img);
    } else {
      b.append(placeholder(rec));
    }
    const caption = document.createElement("span");
    caption.className = "caption";
    const time = document.createElement("span");
    time.textContent = clock(rec);
    const size = document.createElement("span");
    size.className = "size";
    // A clip says its length (its size is in the player), a photo its
    // size; a clip of no known length (being recorded, or cut off) its size.
    size.textContent = length(rec) || (rec.size === null || rec.size === undefined ? "" : bytes(rec.size));
    caption.append(time, size);
    b.append(caption);
    if (rec.thumbnail) {
      // The placeholder says the kind; over a picture, a label does.
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = kindName(rec);
      b.append(kind);
    }
    if (rec.protected) {
      const badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = "Protected";
      b.append(badge);
    }
    b.addEventListener("click", () => openViewer(rec));
    li.append(b);
    return li;
  }

  // ------------------------------------------------------------ the player

  const isVideo = (f) => f.content_type.startsWith("video/");

  // What the player can show, one per camera: the main stream (the
  // sub-stream is the same moment smaller), the recording's own file
  // before its event copy; a photo's JPEG.
  function shownFiles(rec) {
    const byCamera = new Map();
    for (const f of rec.files) {
      if (f.stream !== "main") {
        continue;
      }
      const had = byCamera.get(f.camera);
      if (!had || (had.event && !f.event)) {
        byCamera.set(f.camera, f);
      }
    }
    return ["front", "rear"].filter((c) => byCamera.has(c)).map((c) => byCamera.get(c));
  }

  function openViewer(rec) {
    view.current = rec;
    const files = shownFiles(rec);
    $("viewer").hidden = false;
    renderHead(rec);
    const cams = $("cameras");
    cams.replaceChildren();
    cams.hidden = files.length < 2;
    for (const f of files) {
      const b = chip(f.camera === "rear" ? "Rear camera" : "Front camera", false, () => showFile(f));
      b.dataset.camera = f.camera;
      cams.append(b);
    }
    if (files.length) {
      showFile(files[0]);
    } else {
      showFile(null);
    }
    renderActions(rec);
    renderFiles(rec);
    const still = matchMedia("(prefers-reduced-motion: reduce)").matches;
    $("viewer").scrollIntoView({ behavior: still ? "auto" : "smooth", block: "start" });
  }

  function showFile(f) {
    view.file = f;
    const video = $("player");
    const photo = $("photo");
    for (const b of $("cameras").children) {
      b.setAttribute("aria-pressed", f && b.dataset.camera === f.camera ? "true" : "false");
    }
    const rec = view.current;
    if (f && isVideo(f)) {
      photo.hidden = true;
      photo.removeAttribute("src");
      video.hidden = false;
      video.src = f.url;
      video.setAttribute("aria-label", `${kindName(rec)} at ${clock(rec)}, ${f.camera} camera`);
    } else {
      video.pause();
      video.removeAttribute("src");
      video.load();
      video.hidden = true;
      photo.hidden = !f;
      if (f) {
        photo.src = f.url;
        photo.alt = `Photo at ${clock(rec)}, ${f.camera} camera`;
      }
    }
    const download = $("download");
    download.hidden = !f;
    if (f) {
      download.href = f.url;
      download.download = baseName(f.name);
      download.setAttribute("aria-label", `Download ${baseName(f.name)}`);
    }
    $("viewer-info").textContent = f ? `${baseName(f.name)}, ${bytes(f.size)}` : "Nothing to show.";
  }

  function renderHead(rec) {
    $("viewer-title").textContent = `${kindName(rec)} ${clock(rec)}`;
    $("viewer-day").textContent = dayName(rec.day);
  }

  function renderActions(rec) {
    const protect = $("protect");
    // A photo has no event copy to make; a protected clip has one.
    protect.hidden = rec.type === "photo";
    protect.disabled = rec.protected;
    protect.textContent = rec.protected ? "Protected" : "Protect";
  }

  function renderFiles(rec) {
    const list = $("file-list");
    list.replaceChildren();
    for (const f of rec.files) {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = f.url;
      a.download = baseName(f.name);
      a.textContent = f.name;
      const what = document.createElement("span");
      what.className = "note";
      what.textContent = ` ${f.camera}, ${f.stream === "sub" ? "small" : "full size"}` +
        `${f.event ? ", protected copy" : ""}, ${bytes(f.size)}`;
      li.append(a, what);
      list.append(li);
    }
    $("files").querySelector("summary").textContent = `All files (${rec.files.length})`;
  }

  function closeViewer() {
    view.current = null;
    showFile(null);
    $("viewer").hidden = true;
  }

  // The recording as the server has it now: in the player and in the grid.
  async function reloadCurrent() {
    const rec = view.current;
    if (!rec) {
      return;
    }
    let fresh;
    try {
      fresh = (await api("GET", `/api/recordings/${encodeURIComponent(rec.id)}`)).data;
    } catch (err) {
      if (err.status === 404) {
        closeViewer();
        dropShown(rec.id);
      }
      await refreshDays();
      return;
    }
    const keep = view.file && view.file.camera;
    view.current = fresh;
    renderHead(fresh);
    renderActions(fresh);
    renderFiles(fresh);
    const files = shownFiles(fresh);
    // The same camera's file, unless it went (then the first left).
    if (!view.file || !fresh.files.some((f) => f.url === view.file.url)) {
      showFile(files.find((f) => f.camera === keep) || files[0] || null);
    }
    replaceShown(fresh);
    await refreshDays();
  }

  // ------------------------------------------------------------ protect

  async function protect() {
    const rec = view.current;
    const button = $("protect");
    button.disabled = true;
    button.textContent = "Protecting…";
    const path = `/api/recordings/${encodeURIComponent(rec.id)}/protect`;
    const giveUp = Date.now() + PROTECT_GIVE_UP_MS;
    try {
      let r = await api("POST", path);
      while (r.status === 202 && Date.now() < giveUp) {
        await new Promise((done) => setTimeout(done, PROTECT_POLL_MS));
        r = await api("POST", path);
      }
      if (r.status === 202) {
        say("The protected copy is still being made. Look again in a moment.", true);
      } else {
        say(`Protected: the ${kindName(rec).toLowerCase()} of ${clock(rec)} is kept when the card is full.`);
      }
    } catch (err) {
      failed("Could not protect it", err);
    }
    await reloadCurrent();
  }

  // ------------------------------------------------------------ delete

  function askDelete() {
    const rec = view.current;
    const size = rec.size === null || rec.size === undefined ? "" : `, ${bytes(rec.size)}`;
    $("confirm-text").textContent =
      `The ${kindName(rec).toLowerCase()} of ${dayName(rec.day)} ${clock(rec)} ` +
      `(${rec.files.length} file${rec.files.length === 1 ? "" : "s"}${size}) will be deleted from the card. ` +
      "This cannot be undone.";
    const hasCopy = rec.files.some((f) => f.event);
    $("confirm-events-label").hidden = !hasCopy;
    $("confirm-events").checked = false;
    const dialog = $("confirm");
    dialog.returnValue = "";
    dialog.showModal();
    $("confirm-cancel").focus();
  }

  async function confirmed() {
    const dialog = $("confirm");
    const rec = view.current;
    if (dialog.returnValue !== "delete" || !rec) {
      return;
    }
    const events = !$("confirm-events-label").hidden && $("confirm-events").checked;
    const path = `/api/recordings/${encodeURIComponent(rec.id)}${events ? "?events=1" : ""}`;
    try {
      const r = (await api("DELETE", path)).data;
      const n = (r.deleted || []).length;
      let text = `Deleted ${n} file${n === 1 ? "" : "s"}.`;
      if (r.kept && r.kept.length) {
        text += " Its protected copy is kept.";
      }
      say(text);
    } catch (err) {
      failed("Could not delete it", err);
    }
    // What is left of it, if anything (its kept copy; all of it after a
    // refusal); gone, it leaves the player and the grid.
    await reloadCurrent();
  }

  // ------------------------------------------------------------ live view

  // GET /api/live: the sub-stream as MJPEG (multipart/x-mixed-replace),
  // which an <img> shows frame after frame.  The stream holds one of the
  // server's threads, so it runs only while asked for and while the page
  // is in sight.
  const LIVE = "/api/live";
  let liveOffered = false;

  function liveNote(text) {
    const n = $("live-note");
    n.textContent = text;
    n.hidden = !text;
  }

  // Whether the recorder offers a live view: its answer's head is enough,
  // the stream is cut off at once.
  async function probeLive() {
    const abort = new AbortController();
    let res = null;
    try {
      res = await fetch(LIVE, { credentials: "same-origin", cache: "no-store", signal: abort.signal });
    } catch (e) {
      res = null;
    }
    abort.abort();
    liveOffered = !!res && res.ok && (res.headers.get("Content-Type") || "").startsWith("multipart/");
    $("live-toggle").hidden = !liveOffered;
    if (!liveOffered) {
      stopLive();
      liveNote(res && res.status === 503
        ? "No live view right now: the camera is not recording."
        : "No live view: this dashcam does not offer one.");
    } else {
      liveNote("");
    }
  }

  function startLive() {
    const img = $("live-image");
    img.hidden = false;
    // A new URL each time: a cached frame is never what the camera sees.
    img.src = `${LIVE}?t=${Date.now()}`;
    $("live-toggle").textContent = "Hide";
    $("live-toggle").setAttribute("aria-expanded", "true");
    liveNote("");
  }

  function stopLive() {
    const img = $("live-image");
    // Without a source the browser closes the stream.
    img.removeAttribute("src");
    img.hidden = true;
    $("live-toggle").textContent = "Show";
    $("live-toggle").setAttribute("aria-expanded", "false");
  }

  function toggleLive() {
    if ($("live-image").hidden) {
      startLive();
    } else {
      stopLive();
    }
  }

  // ------------------------------------------------------------ wiring

  function wire() {
    $("login").addEventListener("submit", logIn);
    $("message").addEventListener("click", () => { $("message").hidden = true; });
    $("logout").addEventListener("click", logOut);
    $("kind").addEventListener("change", (e) => {
      view.kind = e.target.value;
      view.day = "";
      loadRecordings("first");
    });
    $("more").addEventListener("click", () => loadRecordings("more"));
    $("refresh").addEventListener("click", () => loadRecordings("first"));
    $("viewer-close").addEventListener("click", closeViewer);
    $("protect").addEventListener("click", protect);
    $("delete").addEventListener("click", askDelete);
    $("confirm").addEventListener("close", confirmed);
    $("live-toggle").addEventListener("click", toggleLive);
    $("live-image").addEventListener("error", () => {
      if ($("live-image").getAttribute("src")) {
        stopLive();
        liveNote("The live view stopped. Tap Show to try again.");
      }
    });
    $("player").addEventListener("error", () => {
      if ($("player").getAttribute("src")) {
        say("This clip cannot be played here. Download it to watch it.", true);
      }
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") {
        stopLive();
      } else if (!$("app").hidden) {
        refreshStatus();
      }
    });
  }

  // The page opens on the recorder's status when the session is still
  // valid, else on the login.
  async function start() {
    wire();
    try {
      await api("GET", "/status");
    } catch (err) {
      if (err.status !== 401) {
        showLogin(plain(err));
      }
      return;
    }
    await showApp();
  }

  document.addEventListener("DOMContentLoaded", start);
})();
