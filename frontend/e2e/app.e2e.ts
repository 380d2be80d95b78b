// The page served by `pictavo --serve`, in a real browser, against the stand-in services.
import { readdir } from 'node:fs/promises';
import { basename } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { projectVersion, type Stack, startStack, stopStackAfterSuite, TOKEN_HEADER } from './harness';

// What the page exposes for tests (see src/main.tsx).
interface PageBridge {
  call<T>(service: string, method: string, ...args: unknown[]): Promise<T>;
  onEvent(name: string, handler: (payload: unknown) => void): () => void;
  eventsOpen(): Promise<void>;
}
interface Seen {
  name: string;
  payload: { type?: string; job_id?: string; file_path?: string; task_index?: number; [key: string]: unknown };
}
type TestWindow = Window & { __pictavo: PageBridge; __seen: Seen[] };

const JOB_EVENTS = ['job_started', 'job_progress', 'task_failed', 'image_generated', 'job_completed', 'job_cancelled'];
const JOB_LIMIT_MS = 60_000;

function imageTask(prefix: string, index: number) {
  return {
    provider: 'google_fx',
    google_params: { prompt: `a red fox, picture ${index + 1}`, aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: index + 1 },
    client_settings: {
      img_resize_enabled: false,
      resize_height: 0,
      aspect_ratio_correction_enabled: false,
      filename_prefix: prefix,
      task_index: index,
    },
  };
}

describe('the page in a browser', () => {
  let stack: Stack;

  beforeAll(async () => {
    stack = await startStack();
  });

  stopStackAfterSuite(() => stack);

  async function openPage(): Promise<Page> {
    const page = await stack.browser.context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') console.error(`[page] ${message.text()} (${message.location().url})`);
    });
    await page.goto(stack.app.pageUrl);
    await page.waitForFunction(() => '__pictavo' in window);
    return page;
  }

  it('shows the title bar with the version and takes the token out of the address', async () => {
    const page = await openPage();
    const version = ` v${await projectVersion()}`;

    await expect.poll(() => page.getByTestId('version').textContent()).toBe(version);
    expect(await page.getByTestId('titlebar').innerText()).toContain('Pictavo');
    const reported = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<string>('TitleService', 'GetVersion'));
    expect(reported).toBe(version);
    await expect.poll(() => page.title()).toBe(`Pictavo${version}`);

    const shown = new URL(page.url());
    expect(shown.searchParams.has('token')).toBe(false);
    expect(shown.pathname).toBe('/');
    await page.close();
  });

  it('runs an image batch posted to the localhost API and reports it as events', { timeout: JOB_LIMIT_MS + 30_000 }, async () => {
    const page = await openPage();
    await page.evaluate(async (names) => {
      const w = window as unknown as TestWindow;
      w.__seen = [];
      for (const name of names) w.__pictavo.onEvent(name, (payload) => w.__seen.push({ name, payload: payload as Seen['payload'] }));
      await w.__pictavo.eventsOpen();
    }, JOB_EVENTS);

    const apiPort = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<number>('HTTPService', 'GetServerPort'));
    expect(apiPort).toBeGreaterThan(0);
    const prefixes = ['fox_1', 'fox_2'];
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify(prefixes.map(imageTask)),
    });
    expect(answer.status).toBe(200);
    expect(await answer.json()).toEqual({
      message: 'Started generation of 2 images',
      providers: { google_fx: 2 },
      status: 'success',
      tasks: 2,
    });

    await page.waitForFunction(
      () => (window as unknown as TestWindow).__seen.some((e) => e.name === 'job_completed' || e.name === 'job_cancelled'),
      null,
      { timeout: JOB_LIMIT_MS },
    );
    const seen = await page.evaluate(() => (window as unknown as TestWindow).__seen);
    await page.close();

    const started = seen[0];
    expect(started?.name).toBe('job_started');
    const jobId = started.payload.job_id;
    expect(started.payload).toMatchObject({ type: 'job_started', job: { type: 'image_generation' } });
    const ofJob = seen.filter((e) => e.payload.job_id === jobId);
    expect(ofJob).toHaveLength(seen.length);

    // Lifecycle and results in order; progress reports may fall anywhere between.
    const milestones = ofJob.filter((e) => e.name !== 'job_progress').map((e) => e.name);
    expect(milestones).toEqual(['job_started', 'image_generated', 'image_generated', 'job_completed']);
    const completed = ofJob.at(-1)!;
    expect(completed.payload).toMatchObject({
      type: 'job_completed',
      job: { status: 'completed' },
      statistics: { total_tasks: 2, completed_tasks: 2, success_tasks: 2, failed_tasks: 0 },
    });

    const images = ofJob.filter((e) => e.name === 'image_generated').map((e) => e.payload);
    expect(images.map((p) => p.task_index).sort()).toEqual([0, 1]);
    for (const image of images) {
      expect(basename(String(image.file_path)).startsWith(`${prefixes[image.task_index!]}.`)).toBe(true);
    }
    const files = (await readdir(stack.app.outputDir)).sort();
    expect(files).toHaveLength(2);
    expect(files.map((name) => name.split('.')[0])).toEqual(prefixes);
  });

  it('keeps the page when a file is dragged onto it outside every drop zone', async () => {
    const page = await openPage();
    const address = page.url();
    // A browser opens a file dropped where nothing takes it in place of the page, unless the
    // page refuses the drag and the drop.
    const refused = await page.evaluate(() => {
      const files = new DataTransfer();
      files.items.add(new File(['not a picture'], 'stray.png', { type: 'image/png' }));
      const outside = document.querySelector('[data-testid="version"]') ?? document.body;
      return ['dragover', 'drop'].map((type) => {
        const event = new DragEvent(type, { dataTransfer: files, bubbles: true, cancelable: true });
        outside.dispatchEvent(event);
        return event.defaultPrevented;
      });
    });
    expect(refused).toEqual([true, true]);
    expect(page.url()).toBe(address);
    await page.close();
  });

  it('passes a back-end refusal through as the error text', async () => {
    const page = await openPage();
    const outcome = await page.evaluate(() =>
      (window as unknown as TestWindow).__pictavo.call('Nope', 'Nothing').then(
        () => 'resolved',
        (error: Error) => `${error.name}: ${error.message}`,
      ),
    );
    expect(outcome).toBe('BridgeCallError: unknown method: Nope.Nothing');
    await page.close();
  });

  it.each<{ what: string; headers: Record<string, string> | null; status: number }>([
    { what: 'no token', headers: {}, status: 401 },
    { what: 'a wrong token', headers: { [TOKEN_HEADER]: '0'.repeat(64) }, status: 401 },
    { what: 'the session token', headers: null, status: 200 },
  ])('answers a bridge call from outside the page with $what by $status', async ({ headers, status }) => {
    const answer = await fetch(`${stack.app.origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(headers ?? { [TOKEN_HEADER]: stack.app.token }) },
      body: JSON.stringify({ service: 'TitleService', method: 'GetVersion', args: [] }),
    });
    expect(answer.status).toBe(status);
  });

  it('ends with exit code 0 on SIGTERM', async () => {
    expect(await stack.stop()).toEqual({ code: 0, signal: null });
  });
});
