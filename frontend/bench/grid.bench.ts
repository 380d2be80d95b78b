// The media grid with a large library, in Chromium: how long after opening the page the first
// thumbnails are painted, and the frame times while the grid is scrolled from top to bottom. The
// peer, measured in the same run against the same server and files, is a bare page that shows the
// same thumbnails in a plain grid of native lazily loaded images.
import { existsSync } from 'node:fs';
import { copyFile, link } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { restartApp, startStack, TOKEN_HEADER, type App, type Stack } from '../e2e/harness';

const FILES = Number(process.env.PICTAVO_BENCH_FILES ?? 5000);
const LINKS_PER_COPY = 60_000;
const VIEWPORT = { width: 1280, height: 800 };
const SCROLL_STEP_PX = 400;
// A long library is scrolled in larger steps, so that top to bottom takes at most this many frames.
const MAX_SCROLL_FRAMES = 3000;
// A bare page of 100,000 images takes seconds a frame: its scroll is cut off after this long, and
// the figures say how far it got.
const MAX_SCROLL_MS = 180_000;

interface Figures {
  firstThumbnailMs: number;
  firstScreenMs: number;
  firstScreenCount: number;
  frames: number;
  worstFrameMs: number;
  p95FrameMs: number;
  framesOver50Ms: number;
  stepPx: number;
  /** How far down the scroll got, in per cent of the way. */
  reachedPct: number;
}

// Waits until the thumbnails on the first screen are decoded; times are from navigation start.
async function firstPaint(page: Page, selector: string, tileSelector: string): Promise<Pick<Figures, 'firstThumbnailMs' | 'firstScreenMs' | 'firstScreenCount'>> {
  const first = await page.waitForFunction(
    (sel) => {
      const done = Array.from(document.querySelectorAll<HTMLImageElement>(sel)).some((i) => i.complete && i.naturalWidth > 0);
      return done ? performance.now() : false;
    },
    selector,
    { polling: 'raf', timeout: 120_000 },
  );
  // Every tile on the first screen shows its picture (a tile is the image's box in the bare page).
  const screen = await page.waitForFunction(
    ({ sel, tile, height }) => {
      const onScreen = Array.from(document.querySelectorAll<HTMLElement>(tile)).filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > 0 && r.top < height && r.width > 0;
      });
      const loaded = onScreen.filter((t) => {
        const img = t.matches(sel) ? (t as HTMLImageElement) : t.querySelector<HTMLImageElement>(sel);
        return img !== null && img.complete && img.naturalWidth > 0;
      });
      return onScreen.length > 0 && loaded.length === onScreen.length ? [performance.now(), onScreen.length] : false;
    },
    { sel: selector, tile: tileSelector, height: VIEWPORT.height },
    { polling: 'raf', timeout: 120_000 },
  );
  const [firstScreenMs, firstScreenCount] = (await screen.jsonValue()) as [number, number];
  return { firstThumbnailMs: (await first.jsonValue()) as number, firstScreenMs, firstScreenCount };
}

// Scrolls `scroller` (the document when null) to the bottom, one step per frame, timing each frame.
async function scrollFrames(page: Page, scroller: string | null): Promise<Pick<Figures, 'frames' | 'worstFrameMs' | 'p95FrameMs' | 'framesOver50Ms' | 'stepPx' | 'reachedPct'>> {
  const { frames, stepPx, reachedPct } = await page.evaluate(
    ({ sel, minStep, maxFrames, maxMs }) =>
      new Promise<{ frames: number[]; stepPx: number; reachedPct: number }>((resolve) => {
        const el = sel ? document.querySelector<HTMLElement>(sel)! : document.scrollingElement!;
        const step = Math.max(minStep, Math.ceil(el.scrollHeight / maxFrames));
        const times: number[] = [];
        const started = performance.now();
        let last = 0;
        const tick = (now: number) => {
          if (last) times.push(now - last);
          last = now;
          const end = el.scrollHeight - el.clientHeight;
          if (el.scrollTop >= end - 1 || now - started > maxMs)
            return resolve({ frames: times, stepPx: step, reachedPct: end > 0 ? (100 * el.scrollTop) / end : 100 });
          el.scrollTop += step;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { sel: scroller, minStep: SCROLL_STEP_PX, maxFrames: MAX_SCROLL_FRAMES, maxMs: MAX_SCROLL_MS },
  );
  const sorted = [...frames].sort((a, b) => a - b);
  return {
    frames: frames.length,
    worstFrameMs: sorted.at(-1) ?? 0,
    p95FrameMs: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
    framesOver50Ms: frames.filter((f) => f > 50).length,
    stepPx,
    reachedPct,
  };
}

function bareGrid(urls: string[]): string {
  const tiles = urls.map((u) => `<img loading="lazy" decoding="async" src="${u}">`).join('');
  return `<!doctype html><html><head><style>
    body{margin:0} .grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(240px,1fr));gap:8px;padding:8px}
    img{width:100%;height:250px;object-fit:cover;background:#eee}
  </style></head><body><div class="grid">${tiles}</div></body></html>`;
}

const NO_SCROLL = { frames: 0, worstFrameMs: 0, p95FrameMs: 0, framesOver50Ms: 0, stepPx: 0, reachedPct: 0 };

const row = (name: string, f: Figures) =>
  `${name.padEnd(26)} ${f.firstThumbnailMs.toFixed(0).padStart(7)} ms ${f.firstScreenMs.toFixed(0).padStart(7)} ms (${String(f.firstScreenCount).padStart(2)} tiles) ` +
  `${String(f.frames).padStart(5)} frames of ${f.stepPx} px, worst ${f.worstFrameMs.toFixed(1)} ms, p95 ${f.p95FrameMs.toFixed(1)} ms, ` +
  `${f.framesOver50Ms} over 50 ms (${((100 * f.framesOver50Ms) / Math.max(1, f.frames)).toFixed(1)} %)` +
  (f.frames > 0 && f.reachedPct < 99.9 ? `, stopped after ${MAX_SCROLL_MS / 1000} s at ${f.reachedPct.toFixed(0)} % of the way` : '');

/** A bridge call from outside the page, with the session's token. */
async function bridgeCall<T>(app: App, service: string, method: string, args: unknown[] = []): Promise<T> {
  const answer = await fetch(`${app.origin}/bridge/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: app.token },
    body: JSON.stringify({ service, method, args }),
  });
  const body = (await answer.json()) as { result?: T; error?: string };
  if (body.error !== undefined) throw new Error(`${service}.${method}: ${body.error}`);
  return body.result as T;
}

describe(`media grid with ${FILES} files`, () => {
  let stack: Stack;
  // The program as the page meets it: started again once the library is indexed.
  let app: App;
  let urls: string[] = [];

  beforeAll(async () => {
    stack = await startStack();
    const page = await stack.browser.context.newPage();
    await page.goto(stack.app.pageUrl);
    await page.waitForFunction(() => '__pictavo' in window);
    const apiPort = await page.evaluate(() =>
      (window as unknown as { __pictavo: { call<T>(s: string, m: string): Promise<T> } }).__pictavo.call<number>('HTTPService', 'GetServerPort'),
    );
    // One real 1408×768 JPEG result, linked under every name: the files cost no disk, yet each name
    // is a picture of its own to the image server and its cache.
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify([
        {
          provider: 'google_fx',
          google_params: { prompt: 'a mountain lake at dawn [format:jpeg]', aspect_ratio: 'IMAGE_ASPECT_RATIO_LANDSCAPE', seed: 1 },
          client_settings: { img_resize_enabled: false, resize_height: 0, aspect_ratio_correction_enabled: false, filename_prefix: 'seed', task_index: 0 },
        },
      ]),
    });
    expect(answer.status).toBe(200);
    const seed = join(stack.app.outputDir, 'seed.jpg');
    for (const deadline = Date.now() + 60_000; !existsSync(seed); ) {
      if (Date.now() > deadline) throw new Error('the seed picture was not generated');
      await new Promise((r) => setTimeout(r, 100));
    }
    // A file takes at most 65,000 links on ext4: each run of LINKS_PER_COPY names links a copy of its own.
    let source = seed;
    for (let i = 0; i < FILES - 1; i++) {
      const name = join(stack.app.outputDir, `lake_${String(i).padStart(6, '0')}.jpg`);
      if (i > 0 && i % LINKS_PER_COPY === 0) {
        await copyFile(seed, name);
        source = name;
      } else {
        await link(source, name);
      }
    }
    await page.close();
    // The library index takes the files in, as during earlier runs of the program; then the
    // program starts again, and the page is opened as a user opens a large library.
    for (const deadline = Date.now() + 600_000; ; await new Promise((r) => setTimeout(r, 500))) {
      const found = await bridgeCall<{ total: number }>(stack.app, 'LibraryService', 'Search', [{ limit: 1 }]);
      const status = await bridgeCall<{ indexing: boolean }>(stack.app, 'LibraryService', 'GetIndexStatus');
      if (found.total === FILES && !status.indexing) break;
      if (Date.now() > deadline) throw new Error(`the index holds ${found.total} of ${FILES} files`);
    }
    await stack.app.program.stop();
    app = await restartApp(stack.app, stack.standin.url);
  }, 900_000);

  afterAll(async () => {
    await app?.program.stop();
    await stack?.stop();
  });

  it('paints the first thumbnails and scrolls, against a bare lazy-image page', async () => {
    // The page under test, opened fresh (its listing holds every file).
    const page = await stack.browser.context.newPage();
    await page.setViewportSize(VIEWPORT);
    await page.goto(app.pageUrl);
    const painted = await firstPaint(page, '[data-testid=media-thumbnail]', '[data-testid=media-tile]');
    // The first screen may come from the index's first page: the scroll waits for the whole listing.
    const listed = await page.waitForFunction(
      (n) => (document.querySelector('[data-testid=media-count]')?.textContent?.startsWith(`(${n})`) ? performance.now() : false),
      FILES,
      { polling: 'raf', timeout: 120_000 },
    );
    const wholeListingMs = (await listed.jsonValue()) as number;
    const grid = { ...painted, ...(process.env.PICTAVO_BENCH_SCROLL === '0' ? NO_SCROLL : await scrollFrames(page, '[data-testid=media-scroll]')) };
    urls = await page.evaluate(async () => {
      const files = await (window as unknown as { __pictavo: { call<T>(s: string, m: string): Promise<T> } }).__pictavo.call<
        Array<{ dynamic_url: string; filename: string }>
      >('FileService', 'GetMediaWithDynamicURLs');
      return files.map((f) => f.dynamic_url);
    });
    await page.close();
    expect(urls.length).toBe(FILES);

    // The peer: same origin, same cookie, same thumbnail addresses. Its thumbnails come from the
    // server's cache where the grid already asked for them (the first screens), as the grid's would
    // on a second opening; the fresh start's figure is the grid's own.
    const bare = await stack.browser.context.newPage();
    await bare.setViewportSize(VIEWPORT);
    await bare.route(`${app.origin}/bare.html`, (route) => route.fulfill({ contentType: 'text/html', body: bareGrid(urls) }));
    // A bare page of 100,000 images takes long to lay out: its figures are timed from navigation
    // start all the same, so only the wait for it is longer.
    await bare.goto(`${app.origin}/bare.html`, { waitUntil: 'commit', timeout: 600_000 });
    const peer = { ...(await firstPaint(bare, 'img', 'img')), ...(process.env.PICTAVO_BENCH_SCROLL === '0' ? NO_SCROLL : await scrollFrames(bare, null)) };
    await bare.close();

    console.log(
      `\n${' '.repeat(27)}first thumb   first screen            scrolling top to bottom\n` +
        `${row('media grid (fresh start)', grid)}\n${row('bare lazy <img> page', peer)}\n` +
        `the grid's whole listing of ${FILES} files shown ${wholeListingMs.toFixed(0)} ms after navigation start\n`,
    );
    expect(grid.frames).toBeGreaterThan(0);
  }, 1_800_000);
});
