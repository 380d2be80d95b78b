// The image forms in a browser against `pictavo --serve` and the stand-in: prompts from a file,
// a batch to completion, a failed task resent alone, a transform of a generated picture, and the
// bound-method way in when the localhost API does not answer.
import { readdir } from 'node:fs/promises';
import type { FileChooser, Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, type Stack, startStack, stopStackAfterSuite } from './harness';

const JOB_LIMIT_MS = 90_000;
const IMAGES_ROUTE = 'POST /api/v2/images';
// Small pictures cost the stand-in almost nothing.
const SMALL = '[size:32x16]';

interface StandinStats {
  requests: Record<string, number>;
  last_bodies: Record<string, { parameters?: { prompt?: string } } | undefined>;
}

describe('the image forms in a browser', () => {
  let stack: Stack;
  let page: Page;
  const apiAnswers: number[] = [];

  const stats = async (): Promise<StandinStats> => (await fetch(`${stack.standin.url}/_standin/stats`)).json() as Promise<StandinStats>;
  const imageRequests = async () => (await stats()).requests[IMAGES_ROUTE] ?? 0;
  const resetStandin = () => fetch(`${stack.standin.url}/_standin/reset`, { method: 'POST' });
  const outputs = async () => (await readdir(stack.app.outputDir)).sort();
  const form = (tab: string): Locator => page.getByTestId(`form-${tab}`);
  const generator = () => form('google_generator');
  const transformer = () => form('google_transform');

  /** Presses a button that opens a file dialog and answers it with `files`. */
  async function chooseFiles(button: Locator, files: Parameters<FileChooser['setFiles']>[0]) {
    const chooser = page.waitForEvent('filechooser');
    await button.click();
    await (await chooser).setFiles(files);
  }

  const promptFile = (lines: string[]) => ({ name: 'prompts.txt', mimeType: 'text/plain', buffer: Buffer.from(lines.join('\r\n')) });

  async function setNumber(scope: Locator, label: string, value: number) {
    const field = scope.getByLabel(label, { exact: true });
    await field.fill(String(value));
    await field.press('Enter');
  }

  const summary = (scope: Locator) => scope.getByTestId('job-summary');

  beforeAll(async () => {
    stack = await startStack();
    page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    page.on('response', (response) => {
      if (new URL(response.url()).pathname.startsWith('/api/generate-images')) apiAnswers.push(response.status());
    });
    await page.goto(stack.app.pageUrl);
    await generator().getByTestId('image-generation-form').waitFor();
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('generates two images for each of three prompts loaded from a file', async () => {
    await resetStandin();
    const prompts = [`a red fox ${SMALL}`, '', `  a blue whale ${SMALL}  `, `a green tree ${SMALL}`];
    await chooseFiles(generator().getByTestId('load-prompts-file'), promptFile(prompts));
    await page.getByText('Loaded 3 prompts from prompts.txt').waitFor();
    expect(await generator().getByTestId('prompt-count').textContent()).toBe('of 3');
    expect(await generator().getByTestId('prompt-text').inputValue()).toBe(`a red fox ${SMALL}`);

    await setNumber(generator(), 'Images Per Prompt', 2);
    const button = generator().getByTestId('generate-button');
    await expect.poll(() => button.textContent()).toBe('Generate 6 images');
    await button.click();

    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 6 successful, 0 failed');
    expect(await generator().getByTestId('job-progress').getAttribute('data-status')).toBe('completed');
    await expect.poll(outputs).toHaveLength(6);
    const files = await outputs();
    // Prompt and copy lead every name; the slug follows the seed.
    for (const [lead, slug] of [['1_1', 'a_red_fox'], ['1_2', 'a_red_fox'], ['2_1', 'a_blue_whale'], ['2_2', 'a_blue_whale'], ['3_1', 'a_green_tree'], ['3_2', 'a_green_tree']]) {
      expect(files.some((name) => new RegExp(`^${lead}_\\d+_${slug}_size_32x16_\\d{14}\\.\\w+$`).test(name))).toBe(true);
    }
    expect(await imageRequests()).toBe(6);
    // The batch went over the localhost API, not the fallback.
    expect(apiAnswers).toEqual([200]);
  });

  it('shows a failed task with its error and resends only that one', async () => {
    await resetStandin();
    const broken = `a broken picture [status:500] ${SMALL}`;
    await chooseFiles(generator().getByTestId('load-prompts-file'), promptFile([`a quiet lake ${SMALL}`, broken]));
    await page.getByText('Loaded 2 prompts from prompts.txt').waitFor();
    await setNumber(generator(), 'Images Per Prompt', 1);
    await generator().getByTestId('generate-button').click();

    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 1 failed');
    await generator().getByTestId('job-failed-toggle').click();
    const failedList = generator().getByTestId('job-failed-list');
    expect(await failedList.textContent()).toContain('standin error 500');
    // The slug keeps its first 30 characters.
    expect(await failedList.textContent()).toMatch(/2_1_\d+_a_broken_picture_status_500_si_\d{14}/);
    // Attempts of the first run: one for the good prompt, the rest for the broken one.
    const firstRun = await imageRequests();
    const brokenAttempts = firstRun - 1;
    expect(brokenAttempts).toBeGreaterThanOrEqual(1);

    const retry = generator().getByTestId('job-retry');
    expect(await retry.textContent()).toBe('(1)');
    await retry.click();
    await page.getByText('Retrying 1 failed task with the current settings...').waitFor();
    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 0 successful, 1 failed');
    expect((await imageRequests()) - firstRun).toBe(brokenAttempts);
    expect((await stats()).last_bodies.images?.parameters?.prompt).toBe(broken);
  });

  it('transforms a generated picture with two prompts', async () => {
    await resetStandin();
    const before = await outputs();
    // "Use as Source" on a grid tile hands the picture over and opens the transform tab.
    const tile = page.getByTestId('media-tile').first();
    await tile.hover();
    await tile.getByRole('button', { name: 'Use as Source' }).click();
    await transformer().getByTestId('source-preview').waitFor();
    expect(await page.getByTestId('tab-google_transform').getAttribute('aria-selected')).toBe('true');

    await chooseFiles(transformer().getByTestId('load-prompts-file'), promptFile([`make it blue ${SMALL}`, `make it sepia ${SMALL}`]));
    const button = transformer().getByTestId('transform-button');
    await expect.poll(() => button.textContent()).toBe('Transform 2 images');
    await button.click();

    await expect.poll(() => summary(transformer()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 2 successful, 0 failed');
    await expect.poll(async () => (await outputs()).length).toBe(before.length + 2);
    const added = (await outputs()).filter((name) => !before.includes(name));
    expect(added.map((name) => name.replace(/_\d{14}\.\w+$/, '')).sort()).toEqual(['1_1_make_it_blue_size_32x16', '2_1_make_it_sepia_size_32x16']);
    expect(await imageRequests()).toBe(2);
  });

  it('submits through the bound method when the localhost API does not answer', async () => {
    await resetStandin();
    let refused = 0;
    // The API cannot be stopped from outside the process; a refused connection looks the same.
    await page.route('**/api/generate-images', (route) => {
      refused += 1;
      return route.abort('connectionrefused');
    });
    await page.getByTestId('tab-google_generator').click();
    await generator().getByTestId('clear-prompts').click();
    await generator().getByTestId('prompt-text').fill(`a lone lighthouse ${SMALL}`);
    const button = generator().getByTestId('generate-button');
    await expect.poll(() => button.textContent()).toBe('Generate 1 image');
    const before = (await outputs()).length;
    await button.click();

    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');
    expect(refused).toBe(1);
    expect(await imageRequests()).toBe(1);
    await expect.poll(async () => (await outputs()).length).toBe(before + 1);
    expect(await page.getByText(/Failed to start generation/).count()).toBe(0);
    await page.unroute('**/api/generate-images');
  });

  it('with retries on, says how long a rate-limited job waits, then fails the task after its attempts', async () => {
    await resetStandin();
    const call = (method: string, ...args: unknown[]) =>
      page.evaluate(([m, a]) => (window as unknown as { __pictavo: { call(s: string, m: string, ...a: unknown[]): Promise<unknown> } }).__pictavo.call('ConfigManager', m as string, ...(a as unknown[])), [method, args] as const);
    await call('UpdateRetrySettings', { enabled: true, max_attempts: 2, max_wait_seconds: 60 });
    try {
      await page.getByTestId('tab-google_generator').click();
      const clear = generator().getByTestId('clear-prompts');
      if (await clear.isVisible()) await clear.click();
      await generator().getByTestId('prompt-text').fill(`a crowded harbour [status:429:retry-after=3] ${SMALL}`);
      await setNumber(generator(), 'Images Per Prompt', 1);
      await generator().getByTestId('generate-button').click();

      const waiting = generator().getByTestId('job-waiting');
      await waiting.waitFor({ timeout: JOB_LIMIT_MS });
      expect(await waiting.textContent()).toMatch(/^Waiting for the service until \d\d:\d\d:\d\d — rate limited$/);
      await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 0 successful, 1 failed');
      expect(await waiting.count()).toBe(0);
      // The list may still be open from an earlier job of this form.
      const failedList = generator().getByTestId('job-failed-list');
      if (!(await failedList.isVisible())) await generator().getByTestId('job-failed-toggle').click();
      expect(await failedList.textContent()).toContain('after 2 attempts: standin error 429');
      expect(await imageRequests()).toBe(2);
    } finally {
      await call('UpdateRetrySettings', { enabled: false, max_attempts: 5, max_wait_seconds: 300 });
    }
  });
});
