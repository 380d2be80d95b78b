// The library in a browser: results of a real batch carry their generation details; the grid finds
// them by a word of their prompt, shows a file's details and hands its prompt to the image form, and
// strips the details on request.
import { readdir } from 'node:fs/promises';
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, type Stack, startStack, stopStackAfterSuite, TOKEN_HEADER } from './harness';

interface PageBridge {
  call<T>(service: string, method: string, ...args: unknown[]): Promise<T>;
}
type TestWindow = Window & { __pictavo: PageBridge };

const JOB_LIMIT_MS = 60_000;
// Small pictures from the stand-in; the prompt still reads as one.
const SMALL = '[size:32x16]';
// The names say nothing of the prompts: a match can only come from the details inside the files.
const BATCH: Array<[string, string]> = [
  ['pic_a', `a lighthouse at dusk ${SMALL}`],
  ['pic_b', `a red fox in the snow ${SMALL}`],
  ['pic_c', `a quiet harbour ${SMALL}`],
];

function imageTask(prefix: string, prompt: string, index: number) {
  return {
    provider: 'google_fx',
    google_params: { prompt, aspect_ratio: 'IMAGE_ASPECT_RATIO_SQUARE', seed: 100 + index },
    client_settings: {
      img_resize_enabled: false,
      resize_height: 0,
      aspect_ratio_correction_enabled: false,
      filename_prefix: prefix,
      task_index: index,
    },
  };
}

describe('the library in a browser', () => {
  let stack: Stack;
  let page: Page;
  let extension = '';

  beforeAll(async () => {
    stack = await startStack();
    page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    await page.goto(stack.app.pageUrl);
    await page.waitForFunction(() => '__pictavo' in window);
    const apiPort = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<number>('HTTPService', 'GetServerPort'));
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify(BATCH.map(([prefix, prompt], index) => imageTask(prefix, prompt, index))),
    });
    expect(answer.status).toBe(200);
    // The job ends with its last result saved and its details written.
    const deadline = Date.now() + JOB_LIMIT_MS;
    const lastJob = () =>
      page.evaluate(async () => {
        const { jobs } = await (window as unknown as TestWindow).__pictavo.call<{ jobs: Array<{ status: string; succeeded_tasks: number }> }>('JobHistoryService', 'ListJobs', 1, '');
        return jobs[0] ?? null;
      });
    for (let job = await lastJob(); !(job?.status === 'completed' && job.succeeded_tasks === BATCH.length); job = await lastJob()) {
      if (Date.now() > deadline) throw new Error(`the batch did not end: ${JSON.stringify(job)}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const first = (await readdir(stack.app.outputDir)).find((name) => name.startsWith('pic_a'))!;
    extension = first.slice(first.lastIndexOf('.'));
    await page.getByTestId('media-grid').waitFor();
    await page.waitForFunction((count) => document.querySelectorAll('[data-testid="media-tile"]').length === count, BATCH.length, { timeout: JOB_LIMIT_MS });
  }, JOB_LIMIT_MS + 60_000);

  stopStackAfterSuite(() => stack);

  const tiles = () => page.getByTestId('media-tile');
  const names = async () => tiles().getByTestId('media-name').evaluateAll((els) => els.map((el) => el.getAttribute('title')));
  const tile = (prefix: string): Locator => tiles().filter({ has: page.locator(`[title="${prefix}${extension}"]`) });
  const searchBox = () => page.getByTestId('media-search');
  const info = () => page.getByTestId('media-info');

  it('shows only the files whose prompt holds the typed word, and all of them again after Escape', async () => {
    // A word's beginning is enough: results come while typing.
    await searchBox().fill('lightho');
    await expect.poll(names, { timeout: 15_000 }).toEqual([`pic_a${extension}`]);
    expect(await page.getByTestId('media-count').textContent()).toBe('(3) • 1 match');

    await searchBox().fill('harbour "quiet');
    await expect.poll(() => page.getByTestId('media-search-error').textContent()).toBe('invalid search: unclosed quote in the search text');

    await searchBox().press('Escape');
    expect(await searchBox().inputValue()).toBe('');
    await expect.poll(names).toHaveLength(BATCH.length);
    expect(await page.getByTestId('media-count').textContent()).toBe('(3)');
  });

  it("opens a file's details with I and hands its prompt to the image form", async () => {
    await searchBox().fill('fox');
    await expect.poll(names, { timeout: 15_000 }).toEqual([`pic_b${extension}`]);
    await tile('pic_b').focus();
    await page.keyboard.press('i');
    await expect.poll(() => info().locator('[data-field="prompt"]').textContent()).toBe(BATCH[1][1]);
    expect(await info().locator('[data-field="seed"]').textContent()).toBe('101');

    await info().getByTestId('media-info-use-prompt').click();
    await info().waitFor({ state: 'detached' });
    const generator = page.getByTestId('form-google_generator');
    expect(await page.getByTestId('tab-google_generator').getAttribute('aria-selected')).toBe('true');
    await expect.poll(() => generator.getByTestId('prompt-text').inputValue()).toBe(BATCH[1][1]);
    // The focus is back on the tile the panel was opened from.
    await expect.poll(() => page.evaluate(() => document.activeElement?.querySelector('[data-testid="media-name"]')?.getAttribute('title'))).toBe(`pic_b${extension}`);
  });

  it('removes the details from a file: its info then says so, and its prompt finds it no more', async () => {
    await searchBox().fill('');
    await expect.poll(names).toHaveLength(BATCH.length);
    await tile('pic_b').hover();
    await tile('pic_b').getByTestId('media-select').click();
    await page.getByTestId('media-remove-details').click();
    // Told once the grid lists the rewritten file (its id follows its modification time).
    await page.getByText('Generation details removed from 1 file').waitFor();
    await tile('pic_b').focus();
    await page.keyboard.press('i');
    await info().getByTestId('media-info-none').waitFor();
    await page.keyboard.press('Escape');
    await info().waitFor({ state: 'detached' });

    // The index reads the changed file again; the search then finds nothing.
    await searchBox().fill('fox');
    await expect.poll(names, { timeout: 15_000 }).toEqual([]);
    await page.getByTestId('media-search-empty').waitFor();
  });

  it('writes no details into new results once the setting is off', async () => {
    await page.getByTestId('settings-open').click();
    const embed = page.getByRole('switch', { name: 'Embed generation details' });
    await expect.poll(() => embed.getAttribute('aria-checked')).toBe('true');
    await embed.click();
    await expect.poll(() => embed.getAttribute('aria-checked')).toBe('false');
    expect(await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<boolean>('ConfigManager', 'GetEmbedGenerationDetails'))).toBe(false);
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-panel').waitFor({ state: 'detached' });

    await searchBox().fill('');
    const apiPort = await page.evaluate(() => (window as unknown as TestWindow).__pictavo.call<number>('HTTPService', 'GetServerPort'));
    const answer = await fetch(`http://127.0.0.1:${apiPort}/api/generate-images`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify([imageTask('pic_plain', `a plain meadow ${SMALL}`, 0)]),
    });
    expect(answer.status).toBe(200);
    await tile('pic_plain').waitFor({ timeout: JOB_LIMIT_MS });
    await tile('pic_plain').focus();
    await page.keyboard.press('i');
    await info().getByTestId('media-info-none').waitFor();
    await page.keyboard.press('Escape');
    await searchBox().fill('meadow');
    await page.getByTestId('media-search-empty').waitFor();
  }, JOB_LIMIT_MS + 10_000);
});
