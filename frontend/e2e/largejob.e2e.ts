// A batch larger than the task list job events carry (1,000 tasks): the page's progress, its list of
// failed tasks (also after a reload while the job runs) and Retry, which must resend exactly the
// failed tasks, all come from the statistics, the failure events and paged reads of the job.
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, type Stack, startStack, stopStackAfterSuite } from './harness';

const JOB_LIMIT_MS = 240_000;
const IMAGES_ROUTE = 'POST /api/v2/images';
const TOTAL = 1100;
// Every ninth task is refused by the stand-in (a client error, which is not tried again).
const FAILING = Array.from({ length: TOTAL }, (_, i) => i).filter((i) => i % 9 === 4);
// The last task answers late, so that the job still runs when the page is reloaded.
const SLOW = '[delay:60s]';
const SIZE = '[size:16x16]';

function prompts(): string[] {
  return Array.from({ length: TOTAL }, (_, i) => {
    if (FAILING.includes(i)) return `refused ${i} [status:400] ${SIZE}`;
    if (i === TOTAL - 1) return `slow ${i} ${SLOW} ${SIZE}`;
    return `tiny ${i} ${SIZE}`;
  });
}

interface StandinStats {
  requests: Record<string, number>;
}

describe('a job of more tasks than its events carry', () => {
  let stack: Stack;
  let page: Page;

  const imageRequests = async () => ((await (await fetch(`${stack.standin.url}/_standin/stats`)).json()) as StandinStats).requests[IMAGES_ROUTE] ?? 0;
  const generator = (): Locator => page.getByTestId('form-google_generator');
  const panel = () => generator().getByTestId('job-progress');
  const text = async (id: string) => ((await generator().getByTestId(id).count()) > 0 ? await generator().getByTestId(id).textContent() : null);

  async function setNumber(label: string, value: number) {
    const field = generator().getByLabel(label, { exact: true });
    await field.fill(String(value));
    await field.press('Enter');
  }

  /** The failed-task list, opened: its lines' titles and errors, and its closing line. */
  async function failedList() {
    const list = generator().getByTestId('job-failed-list');
    if ((await list.count()) === 0) await generator().getByTestId('job-failed-toggle').click();
    const items = await list.getByTestId('job-failed-item').allTextContents();
    const more = (await list.getByTestId('job-failed-more').count()) > 0 ? await list.getByTestId('job-failed-more').textContent() : null;
    return { items, more };
  }

  beforeAll(async () => {
    stack = await startStack();
    page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    await page.goto(stack.app.pageUrl);
    await generator().getByTestId('image-generation-form').waitFor();
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('shows its progress and failures, also after a reload while it runs, and Retry resends exactly the failed tasks', { timeout: 2 * JOB_LIMIT_MS }, async () => {
    const chooser = page.waitForEvent('filechooser');
    await generator().getByTestId('load-prompts-file').click();
    await (await chooser).setFiles({ name: 'prompts.txt', mimeType: 'text/plain', buffer: Buffer.from(prompts().join('\n')) });
    await page.getByText(`Loaded ${TOTAL} prompts from prompts.txt`).waitFor();
    await setNumber('Images Per Prompt', 1);
    await setNumber('Concurrent generations', 10);
    const button = generator().getByTestId('generate-button');
    await expect.poll(() => button.textContent()).toBe(`Generate ${TOTAL} images`);
    await button.click();

    // Every task but the slow one is done: the progress comes from the job's figures.
    await expect.poll(() => text('job-count'), { timeout: JOB_LIMIT_MS, interval: 500 }).toBe(`${TOTAL - 1}/${TOTAL}`);
    await expect.poll(() => text('job-failed')).toBe(String(FAILING.length));
    await expect.poll(() => text('job-failed-toggle')).toBe(`View failed tasks (${FAILING.length}) - Live`);
    const live = await failedList();
    // A bounded window of the failures, the rest counted.
    expect(live.items).toHaveLength(100);
    expect(live.more).toBe(`...and ${FAILING.length - 100} more failed tasks`);
    expect(live.items.every((item) => item.includes('standin error 400'))).toBe(true);

    // A reload forgets what the page held; the running job and its failures are read back.
    await page.reload();
    await generator().getByTestId('image-generation-form').waitFor();
    await expect.poll(() => panel().getAttribute('data-status'), { timeout: 20_000 }).toBe('running');
    await expect.poll(() => text('job-failed-toggle')).toBe(`View failed tasks (${FAILING.length}) - Live`);
    expect(await text('job-count')).toBe(`${TOTAL - 1}/${TOTAL}`);

    await expect.poll(() => text('job-summary'), { timeout: JOB_LIMIT_MS }).toBe(`Completed: ${TOTAL - FAILING.length} successful, ${FAILING.length} failed`);
    const ended = await failedList();
    expect(ended.items).toHaveLength(100);
    expect(ended.more).toBe(`...and ${FAILING.length - 100} more failed tasks`);
    // Titled by the file name prefix the tasks were sent with: the first failure is the fifth prompt.
    expect(ended.items[0]).toMatch(/^5_1_\d+_refused_4_status_400_/);

    // The form lost its prompts with the reload: Retry resends the failed tasks as they were recorded.
    const firstRun = await imageRequests();
    // The requests of the refused tasks in the first run (one each, or more if a refusal is tried again).
    const refusedRequests = firstRun - (TOTAL - FAILING.length);
    const retry = generator().getByTestId('job-retry');
    expect(await retry.textContent()).toBe(`(${FAILING.length})`);
    await retry.click();
    await expect.poll(() => text('job-summary'), { timeout: JOB_LIMIT_MS }).toBe(`Completed: 0 successful, ${FAILING.length} failed`);
    expect(await text('job-count')).toBeNull();
    expect((await imageRequests()) - firstRun).toBe(refusedRequests);
    // Only the refused tasks went again (they fail in the order their answers came).
    const again = await failedList();
    expect(again.items).toHaveLength(100);
    for (const item of again.items) expect(item).toMatch(/^\d+_1_\d+_refused_\d+_status_400_.*standin error 400$/);
    expect(again.more).toBe(`...and ${FAILING.length - 100} more failed tasks`);
  });
});
