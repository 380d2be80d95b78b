// The settings panel in a browser, against `pictavo --serve` started without a service key and the
// stand-in: the first run from Generate to pictures, clearing the key, a refused key told once, a
// typed output folder, theme and language.
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, STANDIN_KEY, TOKEN_HEADER, type Stack, startStack, stopStackAfterSuite } from './harness';

const JOB_LIMIT_MS = 90_000;
const IMAGES_ROUTE = 'POST /api/v2/images';
const SMALL = '[size:32x16]';
const KEY_NEEDED = 'Enter your service key in Settings to start';
const KEY_REFUSED = 'The generation service did not accept the tasks: no valid service key. Enter one in Settings.';

describe('the settings panel in a browser', () => {
  let stack: Stack;
  let page: Page;
  /** Every bound method the page called, as "Service.Method". */
  const bridgeCalls: string[] = [];

  const imageRequests = async () => {
    const stats = (await (await fetch(`${stack.standin.url}/_standin/stats`)).json()) as { requests: Record<string, number> };
    return stats.requests[IMAGES_ROUTE] ?? 0;
  };
  const generator = () => page.getByTestId('form-google_generator');
  const generate = () => generator().getByTestId('generate-button');
  const panel = () => page.getByTestId('settings-panel');
  const keyStatus = () => panel().getByTestId('settings-key-status');

  /** Asks the back end directly, as the page would. */
  async function bound<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
    const answer = await fetch(`${stack.app.origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: stack.app.token },
      body: JSON.stringify({ service, method, args }),
    });
    return ((await answer.json()) as { result: T }).result;
  }

  async function saveKey(key: string) {
    const field = panel().getByTestId('settings-key-input');
    await field.fill(key);
    expect(await field.getAttribute('type')).toBe('password');
    await field.press('Enter');
    // A saved key leaves the field: the page keeps no copy of it.
    await expect.poll(() => field.inputValue()).toBe('');
    expect(await keyStatus().textContent()).toBe('A key is stored');
  }

  async function closeWithEscape() {
    await page.keyboard.press('Escape');
    await panel().waitFor({ state: 'detached' });
  }

  const summary = (scope: Locator) => scope.getByTestId('job-summary');

  /** From now on, the text of every toast that appears, kept even after it has gone. */
  async function recordToasts(): Promise<() => Promise<string[]>> {
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { seenToasts: string[] }).seenToasts = seen;
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of Array.from(change.addedNodes)) {
            if (node instanceof HTMLElement && node.matches('[data-sonner-toast]')) seen.push(node.innerText);
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    return () => page.evaluate(() => (window as unknown as { seenToasts: string[] }).seenToasts);
  }

  beforeAll(async () => {
    stack = await startStack('', null);
    page = await stack.browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    forwardPageErrors(page);
    page.on('request', (request) => {
      if (new URL(request.url()).pathname !== '/bridge/call') return;
      const { service, method } = request.postDataJSON() as { service: string; method: string };
      bridgeCalls.push(`${service}.${method}`);
    });
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('on a first run Generate opens the settings; with the key entered there the pictures come', async () => {
    await generator().getByTestId('prompt-text').fill(`a red kite ${SMALL}`);
    await generator().getByTestId('key-needed-hint').waitFor();
    expect(await generator().getByTestId('key-needed-hint').textContent()).toBe(KEY_NEEDED);

    await generate().click();
    await panel().waitFor();
    expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(1);
    expect(await keyStatus().textContent()).toBe('No key is stored');
    expect(await imageRequests()).toBe(0);

    await saveKey(STANDIN_KEY);
    await closeWithEscape();
    await generator().getByTestId('key-needed-hint').waitFor({ state: 'detached' });

    await generate().click();
    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');
    const tile = page.getByTestId('media-tile').filter({ has: page.getByTestId('media-extension').getByText('PNG', { exact: true }) });
    await expect.poll(() => tile.count(), { timeout: 30_000 }).toBe(1);
    expect(await imageRequests()).toBe(1);
  });

  it('a refused key is told once for the whole batch, with the way to the settings', async () => {
    await page.getByTestId('settings-open').click();
    await saveKey('not-the-stand-in-key');
    await closeWithEscape();

    const count = generator().getByLabel('Images Per Prompt', { exact: true });
    await count.fill('3');
    await count.press('Enter');
    const toasts = await recordToasts();
    await generate().click();
    await expect.poll(() => summary(generator()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 0 successful, 3 failed');
    const told = await toasts();
    expect(told.filter((text) => text.includes(KEY_REFUSED))).toHaveLength(1);
    expect(told.filter((text) => text.includes('Generation failed'))).toEqual([]);

    await page.getByRole('button', { name: 'Open settings' }).click();
    await panel().waitFor();
    await saveKey(STANDIN_KEY);
    await closeWithEscape();
    await count.fill('1');
    await count.press('Enter');
  });

  it('clearing the key leaves none stored, and the page never reads a stored key', async () => {
    await page.getByTestId('settings-open').click();
    await expect.poll(() => keyStatus().textContent()).toBe('A key is stored');
    expect(await page.content()).not.toContain(STANDIN_KEY);

    await panel().getByTestId('settings-key-clear').click();
    await expect.poll(() => keyStatus().textContent()).toBe('No key is stored');
    expect(await bound<boolean>('ConfigManager', 'HasAPIKey')).toBe(false);
    await closeWithEscape();
    await generator().getByTestId('key-needed-hint').waitFor();

    expect(bridgeCalls).toContain('ConfigManager.UpdateAPIKey');
    expect(bridgeCalls).not.toContain('ConfigManager.GetAPIKey');
  });

  it('takes a typed output folder where there is no folder picker, and the grid lists it', async () => {
    await expect.poll(() => page.getByTestId('media-tile').count()).toBeGreaterThan(0);
    await page.getByTestId('settings-open').click();
    expect(await panel().getByTestId('settings-folder-path').textContent()).toBe(stack.app.outputDir);
    await panel().getByTestId('settings-folder-change').click();
    const field = panel().getByTestId('settings-folder-input');
    expect(await field.inputValue()).toBe(stack.app.outputDir);

    const other = join(stack.app.workDir, 'other output');
    await field.fill(other);
    await field.press('Enter');
    await expect.poll(() => panel().getByTestId('settings-folder-path').textContent()).toBe(other);
    await closeWithEscape();
    // The new folder is empty: the grid shows it at once.
    await expect.poll(() => page.getByTestId('media-tile').count()).toBe(0);
  });

  it('switches theme and language like the sidebar does', async () => {
    await page.getByTestId('settings-open').click();
    await panel().getByTestId('settings-language').getByRole('radio', { name: 'Русский' }).click();
    await page.getByRole('dialog', { name: 'Настройки' }).waitFor();
    expect(await page.getByTestId('language-toggle').innerText()).toBe('RU');
    await panel().getByTestId('settings-theme').getByRole('radio', { name: 'Тёмная' }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await panel().getByTestId('settings-language').getByRole('radio', { name: 'English' }).click();
    await panel().getByTestId('settings-theme').getByRole('radio', { name: 'Light' }).click();
    await closeWithEscape();
  });
});
