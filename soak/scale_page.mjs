// The page side of the scale soak: opens the application's page in headless Chromium and measures,
// inside the page, what a user would feel while a large job runs there.
//
//   node soak/scale_page.mjs PAGE_URL REPORT_FILE [END_WAIT_MS]
//
// It prints lines of JSON. Once the page shows the image form and its event stream is open, it
// prints {"ready": true}. Once REPORT_FILE exists it waits (up to END_WAIT_MS) until the page has
// seen the job end, prints the figures as one line {"report": {...}}, closes Chromium and exits.
//
// Measured in the page: the frame times from requestAnimationFrame while the page follows a running
// job (a counter, a histogram and the worst, so nothing grows with the job; the same count for the
// idle page before the job, as a control of the measurement itself), long tasks from
// PerformanceObserver, and every job and result event its event stream delivered, with the wall-clock
// time (Date.now) at which the last result event arrived.
//
// With SCALE_PAGE_PROFILE=FILE set, it also records the page's JavaScript CPU profile from ready
// to the report (Chrome DevTools' .cpuprofile format) into FILE, to see where the frames go; with
// SCALE_PAGE_TRACE=FILE, a trace of the page's rendering work (Chrome's trace event format) as well.
import { access, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'frontend');
const { chromium } = createRequire(join(frontendDir, 'package.json'))('playwright-core');
const CHROMIUM = process.env.PICTAVO_CHROMIUM ?? '/usr/bin/chromium';
const VIEWPORT = { width: 1280, height: 800 };
const OPEN_LIMIT_MS = 60_000;
const POLL_MS = 100;

// Runs in the page before its own scripts: follows every event stream to /bridge/events the page
// opens, and times the frames.
function probe() {
  const RESULT_EVENTS = ['image_generated', 'task_failed'];
  const JOB_EVENTS = ['job_started', 'job_progress', 'job_completed', 'job_cancelled', 'job_waiting'];
  const SLOW_FRAME_MS = 50;
  const s = {
    streamOpen: false,
    events: {},
    dataChars: 0,
    largestData: 0,
    lastResultAt: 0,      // Date.now() when the last result event arrived
    jobStartedAt: 0,
    jobEndedAt: 0,
    running: false,
    frames: 0,            // frames while the page followed a running job
    slowFrames: 0,
    worstFrameMs: 0,
    frameHistogram: {},   // frame time rounded up to 10 ms -> count
    shownFrames: 0,       // of them, frames on which the page showed the job as running
    longTasks: 0,
    longTaskMs: 0,
    // The control: frames of the idle page once it is ready, before the job starts.
    idle: false,
    idleFrames: 0,
    idleSlowFrames: 0,
  };
  window.__scale = s;
  const Original = window.EventSource;
  window.EventSource = class extends Original {
    constructor(url, init) {
      super(url, init);
      if (!String(url).includes('/bridge/events')) return;
      this.addEventListener('open', () => { s.streamOpen = true; });
      const count = (name) => (message) => {
        const data = String(message.data);
        s.events[name] = (s.events[name] ?? 0) + 1;
        s.dataChars += data.length;
        if (data.length > s.largestData) s.largestData = data.length;
        if (RESULT_EVENTS.includes(name)) s.lastResultAt = Date.now();
        if (name === 'job_started') {
          s.running = true;
          s.jobStartedAt = Date.now();
        } else if (name === 'job_completed' || name === 'job_cancelled') {
          s.running = false;
          s.jobEndedAt = Date.now();
        }
      };
      for (const name of [...RESULT_EVENTS, ...JOB_EVENTS]) this.addEventListener(name, count(name));
    }
  };
  let last = 0;
  const tick = (now) => {
    if (last && s.idle && !s.jobStartedAt) {
      s.idleFrames += 1;
      if (now - last > SLOW_FRAME_MS) s.idleSlowFrames += 1;
    }
    if (last && s.running) {
      const delta = now - last;
      s.frames += 1;
      if (delta > SLOW_FRAME_MS) s.slowFrames += 1;
      if (delta > s.worstFrameMs) s.worstFrameMs = delta;
      const bucket = Math.ceil(delta / 10) * 10;
      s.frameHistogram[bucket] = (s.frameHistogram[bucket] ?? 0) + 1;
      if (document.querySelector('[data-testid="job-progress"][data-status="running"]')) s.shownFrames += 1;
    }
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (!s.running) continue;
        s.longTasks += 1;
        s.longTaskMs += entry.duration;
      }
    }).observe({ type: 'longtask', buffered: false });
  } catch {
    // Long tasks are an extra figure; a browser without them still reports the frames.
  }
}

function say(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

async function main() {
  const [pageUrl, reportFile, endWait = '60000'] = process.argv.slice(2);
  if (!pageUrl || !reportFile) throw new Error('usage: node soak/scale_page.mjs PAGE_URL REPORT_FILE');
  const profile = await mkdtemp(join(tmpdir(), 'pictavo-scale-profile-'));
  let context;
  let closing;
  // Once, whether the run ends or a signal ends it meanwhile.
  const close = () =>
    (closing ??= (async () => {
      await context?.close().catch(() => undefined);
      await rm(profile, { recursive: true, force: true });
    })());
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => {
      void close().finally(() => process.exit(128 + (signal === 'SIGTERM' ? 15 : signal === 'SIGINT' ? 2 : 1)));
    });
  }
  try {
    // The browser suites' own launch (frontend/e2e/harness.ts): a fresh profile, no traffic of its own.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: VIEWPORT,
      // Stopped by the soak with SIGTERM: closed here, at once (see below).
      handleSIGTERM: false,
      handleSIGINT: false,
      handleSIGHUP: false,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    page.on('console', (message) => {
      if (message.type() === 'error') process.stderr.write(`[page] ${message.text()}\n`);
    });
    page.on('pageerror', (error) => process.stderr.write(`[page] ${error.message}\n`));
    await page.addInitScript(probe);
    await page.goto(pageUrl, { timeout: OPEN_LIMIT_MS });
    await page.getByTestId('image-generation-form').first().waitFor({ timeout: OPEN_LIMIT_MS });
    await page.waitForFunction(() => window.__scale.streamOpen, null, { timeout: OPEN_LIMIT_MS });
    await page.evaluate(() => {
      window.__scale.idle = true;
    });
    const profileFile = process.env.SCALE_PAGE_PROFILE;
    const traceFile = process.env.SCALE_PAGE_TRACE;
    const cdp = profileFile || traceFile ? await context.newCDPSession(page) : null;
    const traceEvents = [];
    if (traceFile) {
      cdp.on('Tracing.dataCollected', ({ value }) => traceEvents.push(...value));
      await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
    }
    if (profileFile) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
      await cdp.send('Profiler.start');
    }
    say({ ready: true });

    // The soak's programs die with the soak (PR_SET_PDEATHSIG), so this wait ends with it.
    while (!(await access(reportFile).then(() => true, () => false))) await new Promise((wake) => setTimeout(wake, POLL_MS));
    const ended = await page
      .waitForFunction(() => window.__scale.jobEndedAt > 0, null, { timeout: Number(endWait), polling: POLL_MS })
      .then(() => true, () => false);
    const figures = await page.evaluate(() => window.__scale);
    if (profileFile) await writeFile(profileFile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (traceFile) {
      const complete = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
      await cdp.send('Tracing.end');
      await complete;
      await writeFile(traceFile, JSON.stringify({ traceEvents }));
    }
    const shown = await page.getByTestId('job-progress').first().getAttribute('data-status', { timeout: 5_000 }).catch(() => null);
    say({ report: { ...figures, sawJobEnd: ended, progressStatus: shown } });
  } finally {
    await close();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`scale page: ${error?.stack ?? error}\n`);
    say({ error: String(error?.message ?? error) });
    process.exit(1);
  },
);
