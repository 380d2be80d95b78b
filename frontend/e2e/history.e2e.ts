// The job history in a browser against `pictavo --serve` and the stand-in: a finished batch with
// its counts and tasks, a result shown in the grid, Run again as a new job on top, Delete from
// history; 10,000 jobs gone through page by page; and a job interrupted by a killed program,
// offered by the banner after a restart and resumed without sending again what was already saved.
import { readdir } from 'node:fs/promises';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, restartApp, TOKEN_HEADER, type App, type Stack, startStack, stopStackAfterSuite } from './harness';

const JOB_LIMIT_MS = 90_000;
const IMAGES_ROUTE = 'POST /api/v2/images';
// Small pictures cost the stand-in almost nothing.
const SMALL = '[size:32x16]';

interface StandinStats {
  requests: Record<string, number>;
}

const promptFile = (lines: string[]) => ({ name: 'prompts.txt', mimeType: 'text/plain', buffer: Buffer.from(lines.join('\n')) });

/** Loads `prompts` into the generator, one image each, and starts them. */
async function generate(page: Page, prompts: string[]) {
  const generator = page.getByTestId('form-google_generator');
  await page.getByTestId('tab-google_generator').click();
  const chooser = page.waitForEvent('filechooser');
  await generator.getByTestId('load-prompts-file').click();
  await (await chooser).setFiles(promptFile(prompts));
  await page.getByText(`Loaded ${prompts.length} prompts from prompts.txt`).first().waitFor();
  const perPrompt = generator.getByLabel('Images Per Prompt', { exact: true });
  await perPrompt.fill('1');
  await perPrompt.press('Enter');
  const button = generator.getByTestId('generate-button');
  await expect.poll(() => button.textContent()).toBe(`Generate ${prompts.length} images`);
  await button.click();
}

/** The newest job of the history, as the program's own bound service lists it. */
async function listJobs(app: App): Promise<{ jobs: Array<{ succeeded_tasks: number }> }> {
  const answer = await fetch(`${app.origin}/bridge/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: app.token },
    body: JSON.stringify({ service: 'JobHistoryService', method: 'ListJobs', args: [1, ''] }),
  });
  return ((await answer.json()) as { result: { jobs: Array<{ succeeded_tasks: number }> } }).result;
}

const jobRows = (page: Page): Locator => page.getByTestId('history-job');
const rowOf = (page: Page, id: string): Locator => page.locator(`[data-testid="history-job"][data-job-id="${id}"]`);
const ids = (page: Page) => jobRows(page).evaluateAll((rows) => rows.map((row) => (row as HTMLElement).dataset.jobId ?? ''));

// A page of the program with the image form ready.
async function openGenerator(stack: Stack): Promise<Page> {
  const page = await stack.browser.context.newPage();
  forwardPageErrors(page);
  await page.goto(stack.app.pageUrl);
  await page.getByTestId('form-google_generator').getByTestId('image-generation-form').waitFor();
  return page;
}

describe('the job history in a browser', () => {
  let stack: Stack;
  let page: Page;
  const outputs = async () => (await readdir(stack.app.outputDir)).sort();
  const imageRequests = async () => ((await (await fetch(`${stack.standin.url}/_standin/stats`)).json()) as StandinStats).requests[IMAGES_ROUTE] ?? 0;

  beforeAll(async () => {
    stack = await startStack();
    page = await openGenerator(stack);
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('lists a finished batch, opens its tasks and a result, runs it again as a new job and deletes it', async () => {
    await generate(page, [`a red fox ${SMALL}`, `a blue whale ${SMALL}`, `a refused picture [status:400] ${SMALL}`]);
    const summary = page.getByTestId('form-google_generator').getByTestId('job-summary');
    await expect.poll(() => summary.textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 2 successful, 1 failed');

    await page.getByTestId('tab-history').click();
    await expect.poll(() => jobRows(page).count()).toBe(1);
    const [first] = await ids(page);
    const row = rowOf(page, first);
    await expect.poll(() => row.getAttribute('data-status')).toBe('completed');
    expect(await row.getByTestId('history-job-kind').textContent()).toBe('Image generation');
    expect(await row.getByTestId('history-job-counts').textContent()).toBe('Done 2 of 3 · Failed 1 · Cancelled 0');
    expect(await row.getByTestId('history-job-prompt').textContent()).toBe(`a red fox ${SMALL}`);

    // The keyboard opens it as a click would.
    await page.getByRole('listbox', { name: 'Past jobs' }).focus();
    await page.keyboard.press('Enter');
    const detail = page.getByTestId('history-detail');
    await expect.poll(() => detail.getByTestId('history-task').count()).toBe(3);
    expect(await detail.getByTestId('history-task-status').allTextContents()).toEqual(['Done', 'Done', 'Failed']);
    expect(await detail.getByTestId('history-task-error').allTextContents()).toEqual([expect.stringContaining('standin error 400')]);
    expect(await detail.getByTestId('history-resume').isDisabled()).toBe(true);
    expect(await detail.getByTestId('history-retry').isEnabled()).toBe(true);

    // A result opens selected and focused in the media grid.
    const file = detail.getByTestId('history-task-file').first();
    const name = await file.textContent();
    await file.click();
    const chosen = page.locator('[data-testid="media-tile"][aria-selected="true"]');
    await expect.poll(() => chosen.count()).toBe(1);
    expect(await chosen.getByTestId('media-name').getAttribute('title')).toBe(name);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('media-tile');

    // Run again: a new job with the same three tasks, on top of the list.
    const firstRun = await imageRequests();
    await detail.getByTestId('history-run-again').click();
    await page.getByText('Started again as a new job: 3 tasks').waitFor();
    await expect.poll(() => jobRows(page).count(), { timeout: JOB_LIMIT_MS }).toBe(2);
    const [newest, older] = await ids(page);
    expect(older).toBe(first);
    expect(newest).not.toBe(first);
    await expect.poll(() => rowOf(page, newest).getAttribute('data-status'), { timeout: JOB_LIMIT_MS }).toBe('completed');
    expect(await rowOf(page, newest).getByTestId('history-job-counts').textContent()).toBe('Done 2 of 3 · Failed 1 · Cancelled 0');
    // The same requests went out again, the refused one included.
    expect(await imageRequests()).toBe(2 * firstRun);
    // Its progress shows in the generator form, as a job started there would.
    await page.getByTestId('tab-google_generator').click();
    await expect.poll(() => summary.textContent()).toBe('Completed: 2 successful, 1 failed');
    await page.getByTestId('tab-history').click();

    // Delete from history: the job leaves the list after the question; its files stay.
    await expect.poll(() => detail.getAttribute('data-job-id')).toBe(first);
    const files = await outputs();
    await detail.getByTestId('history-delete').click();
    const question = page.getByTestId('history-confirm-delete');
    expect(await question.textContent()).toContain('The files it saved are kept.');
    await question.getByTestId('history-confirm-remove').click();
    await expect.poll(() => ids(page)).toEqual([newest]);
    await page.getByText('The job left the history; its files are kept').waitFor();
    expect(await detail.count()).toBe(0);
    expect(await outputs()).toEqual(files);
  }, 240_000);

  it('goes through 10,000 jobs page by page while only the rows in view are built', async () => {
    const TOTAL = 10_000;
    const synthetic = (n: number) => ({
      id: `j${n}`,
      type: 'image_generation',
      status: 'completed',
      started_at: new Date(Date.UTC(2026, 0, 1) + n * 60_000).toISOString(),
      ended_at: new Date(Date.UTC(2026, 0, 1) + n * 60_000 + 5_000).toISOString(),
      total_tasks: 1,
      succeeded_tasks: 1,
      failed_tasks: 0,
      cancelled_tasks: 0,
      unfinished_tasks: 0,
      first_prompt: `prompt ${n}`,
    });
    const asked: string[] = [];
    let oldest = Infinity;
    // The page's history calls are answered from a made-up history; every other call goes through.
    await page.route('**/bridge/call', async (route) => {
      const call = JSON.parse(route.request().postData() ?? '{}') as { service?: string; method?: string; args?: [number, string] };
      if (call.service !== 'JobHistoryService' || call.method !== 'ListJobs') return route.fallback();
      const [limit, before] = call.args ?? [0, ''];
      asked.push(before);
      const top = before === '' ? TOTAL : Number(before.slice(1)) - 1;
      const jobs = Array.from({ length: Math.max(0, Math.min(limit, top)) }, (_, i) => synthetic(top - i));
      if (jobs.length) oldest = Math.min(oldest, top - jobs.length + 1);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: { jobs } }) });
    });
    await page.getByTestId('history-refresh').click();
    const list = page.getByRole('listbox', { name: 'Past jobs' });
    await expect.poll(() => list.getAttribute('aria-activedescendant')).toBe(`history-job-j${TOTAL}`);
    await list.focus();
    let built = 0;
    // End goes to the last job listed (once its page is in); the next page is read as the end of
    // the list comes into view.
    for (;;) {
      const last = oldest;
      await expect
        .poll(async () => {
          await page.keyboard.press('End');
          return list.getAttribute('aria-activedescendant');
        })
        .toBe(`history-job-j${last}`);
      built = Math.max(built, await jobRows(page).count());
      if (last === 1) break;
      await expect.poll(() => oldest).toBeLessThan(last);
    }
    const older = asked.filter((before) => before !== '');
    expect(older.slice(0, 3)).toEqual(['j9801', 'j9601', 'j9401']);
    expect(older).toContain('j201');
    expect(built).toBeLessThan(60);
    expect(await rowOf(page, 'j1').getByTestId('history-job-prompt').textContent()).toBe('prompt 1');
    await page.unroute('**/bridge/call');
  }, 120_000);
});

describe('a job interrupted by a killed program', () => {
  let stack: Stack;
  let restarted: App | undefined;
  let page: Page;
  const stats = async (): Promise<StandinStats> => (await fetch(`${stack.standin.url}/_standin/stats`)).json() as Promise<StandinStats>;

  beforeAll(async () => {
    stack = await startStack();
    page = await openGenerator(stack);
  }, 120_000);

  stopStackAfterSuite(() => stack);
  // Registered after the stack's own, so run before it (after-hooks run last first): the restarted
  // program stops before the stack removes its working folder.
  afterAll(async () => {
    await restarted?.program.stop();
  });

  it('is offered by the banner after a restart and resumes without sending again what was saved', async () => {
    const outputDir = stack.app.outputDir;
    // One quick picture; two that the stand-in holds back long enough for the program to die first.
    await generate(page, [`a red fox ${SMALL}`, `a slow whale [delay:20s] ${SMALL}`, `a slow tree [delay:20s] ${SMALL}`]);
    await expect.poll(async () => (await readdir(outputDir)).length, { timeout: JOB_LIMIT_MS }).toBe(1);
    // Once the journal holds the finished task, the power goes.
    await expect.poll(async () => (await listJobs(stack.app)).jobs[0]?.succeeded_tasks).toBe(1);
    expect(await stack.app.program.kill()).toEqual({ code: null, signal: 'SIGKILL' });

    await fetch(`${stack.standin.url}/_standin/reset`, { method: 'POST' });
    restarted = await restartApp(stack.app, stack.standin.url);
    await page.goto(restarted.pageUrl);
    const banner = page.getByTestId('interrupted-banner');
    await banner.waitFor();
    expect(await banner.getByTestId('interrupted-progress').textContent()).toBe('Interrupted: 1 of 3 done');
    expect(await banner.getByTestId('interrupted-about').textContent()).toBe(`Image generation · a red fox ${SMALL}`);
    // Nothing resumed on its own.
    expect((await stats()).requests[IMAGES_ROUTE] ?? 0).toBe(0);

    await banner.getByTestId('interrupted-resume').click();
    await page.getByText('Resuming 2 tasks').waitFor();
    await banner.waitFor({ state: 'detached' });
    const summary = page.getByTestId('form-google_generator').getByTestId('job-summary');
    await expect.poll(() => summary.textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 2 successful, 0 failed');
    await expect.poll(async () => (await readdir(outputDir)).length).toBe(3);
    // Only the two unfinished tasks went out again.
    expect((await stats()).requests[IMAGES_ROUTE]).toBe(2);

    await page.getByTestId('tab-history').click();
    const row = jobRows(page).first();
    await expect.poll(() => row.getAttribute('data-status')).toBe('completed');
    expect(await row.getByTestId('history-job-counts').textContent()).toBe('Done 3 of 3 · Failed 0 · Cancelled 0');
  }, 240_000);
});
