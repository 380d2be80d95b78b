// The prompt factory in a browser against `pictavo --serve` and the stand-in's chat routes: a story
// turned into prompts, copied and sent to the image generation form; a refused piece resent alone;
// a slow run cancelled; a provider without a key. Screenshots of the screen in both themes land in e2e/screenshots/.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, frontendDir, type Stack, STANDIN_KEY, startStack, stopStackAfterSuite } from './harness';
import { expectTheme } from './pixels';

type BridgeWindow = Window & { __pictavo: { call: (service: string, method: string, ...args: unknown[]) => Promise<unknown> } };

const SHOTS = join(frontendDir, 'e2e', 'screenshots');
const RUN_LIMIT_MS = 60_000;
// Only OpenAI has a key; Gemini is left without one.
const CONFIG = `prompt_factory_settings:\n  providers:\n    openai:\n      api_key: ${STANDIN_KEY}\n      model: gpt-4o-mini\n`;

describe('the prompt factory in a browser', () => {
  let stack: Stack;
  let page: Page;

  const factory = (): Locator => page.getByTestId('form-prompt_generator');
  const rows = () => factory().getByTestId('result-row');
  const statuses = () => rows().evaluateAll((list) => list.map((row) => (row as HTMLElement).dataset.status));
  const toast = (text: string) => page.locator('[data-sonner-toast]').getByText(text, { exact: true });
  const standinStats = async () =>
    (await (await fetch(`${stack.standin.url}/_standin/stats`)).json()) as { requests: Record<string, number>; last_bodies: Record<string, unknown> };
  const chatRequests = async () => (await standinStats()).requests['POST /chat/completions'] ?? 0;
  /** A bound call through the page's bridge, to read back what the back end stored. */
  const bridgeCall = (service: string, method: string, ...args: unknown[]) =>
    page.evaluate(
      ({ service, method, args }) => (window as unknown as BridgeWindow).__pictavo.call(service, method, ...args),
      { service, method, args },
    );

  async function openFactory() {
    await page.getByTestId('tab-prompt_generator').click();
    await factory().getByTestId('prompt-factory-form').waitFor();
  }

  async function setTheme(theme: 'light' | 'dark') {
    for (let i = 0; i < 3 && (await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')) !== theme; i++)
      await page.getByTestId('theme-toggle').click();
    expect(await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')).toBe(theme);
  }

  /** The page in both themes, once colour transitions have settled; the light theme stays on. */
  async function screenshots(name: string) {
    await page.mouse.move(0, 0);
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(theme);
      await page.waitForFunction(() =>
        document.getAnimations().every((animation) => !(animation instanceof CSSTransition) || animation.playState !== 'running'),
      );
      await expectTheme(page, await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`) }), theme);
    }
    await setTheme('light');
  }

  beforeAll(async () => {
    stack = await startStack(CONFIG);
    await mkdir(SHOTS, { recursive: true });
    await stack.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.app.origin });
    page = await stack.browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    forwardPageErrors(page);
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('turns a story of five lines into five prompts, copies them and sends them to image generation', async () => {
    await openFactory();
    const lines = ['A fox wakes at dawn.', 'It crosses a frozen river.', 'A hawk circles above.', 'The fox hides under a pine.', 'Night falls on the forest.'];
    await factory().getByTestId('story-text').fill(`${lines.join('\n')}\n\n`);
    await expect.poll(() => factory().getByTestId('piece-count').textContent()).toBe('5');
    const generate = factory().getByTestId('generate-prompts');
    expect(await generate.isEnabled()).toBe(true);
    await generate.click();

    await expect.poll(statuses, { timeout: RUN_LIMIT_MS }).toEqual(Array(5).fill('completed'));
    const texts = await factory().getByTestId('result-text').allTextContents();
    expect(texts).toEqual(lines.map((line) => `Prompt: ${line}`));
    expect(await factory().getByTestId('results-success').textContent()).toBe('✓ 5');
    expect(await factory().getByTestId('job-progress').getAttribute('data-status')).toBe('completed');

    await factory().getByTestId('results-copy').click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(texts.join('\n\n'));

    await screenshots('prompts-results');

    await factory().getByTestId('results-send-generation').click();
    expect(await page.getByTestId('tab-google_generator').getAttribute('aria-selected')).toBe('true');
    const generator = page.getByTestId('form-google_generator');
    await expect.poll(() => generator.getByTestId('prompt-count').textContent()).toBe('of 5');
    expect(await generator.getByTestId('prompt-text').inputValue()).toBe(texts[0]);
    await toast('Loaded 5 prompts from Prompt Factory').waitFor();
  });

  it('marks a piece the provider refuses as failed and resends only that one', async () => {
    await openFactory();
    await factory().getByTestId('results-clear').click();
    await fetch(`${stack.standin.url}/_standin/reset`, { method: 'POST' });
    await factory().getByTestId('story-text').fill('A calm sea.\nA broken wave [status:500]');
    await factory().getByTestId('generate-prompts').click();

    await expect.poll(statuses, { timeout: RUN_LIMIT_MS }).toEqual(['completed', 'failed']);
    expect(await factory().getByTestId('result-error').textContent()).toContain('failed to generate prompt');
    expect(await factory().getByTestId('results-failed').textContent()).toBe('✗ 1');
    const firstRun = await chatRequests();

    await factory().getByTestId('job-retry').click();
    await toast('Retrying failed prompts...').waitFor();
    // The row fails again once the resent request has been answered (events follow the request).
    await expect.poll(chatRequests, { timeout: RUN_LIMIT_MS }).toBeGreaterThan(firstRun);
    await expect.poll(statuses, { timeout: RUN_LIMIT_MS }).toEqual(['completed', 'failed']);
    await expect.poll(() => factory().getByTestId('job-progress').getAttribute('data-status'), { timeout: RUN_LIMIT_MS }).toBe('completed');
    // Only the failed piece went out again, as many times as the client tries one request.
    const brokenAttempts = firstRun - 1;
    expect((await chatRequests()) - firstRun).toBe(brokenAttempts);
    expect(JSON.stringify((await standinStats()).last_bodies.openai)).toContain('A broken wave');
  });

  it('cancels a slow run: the prompts still waiting go back to pending, with both notices', async () => {
    await openFactory();
    await factory().getByTestId('results-clear').click();
    // One request at a time, so the later pieces have not started when the run is cancelled.
    const concurrency = factory().getByLabel('Max Concurrent Requests', { exact: true });
    await concurrency.fill('1');
    await concurrency.press('Enter');
    await expect.poll(() => bridgeCall('LLMService', 'GetConcurrentReqs')).toBe(1);
    await factory().getByTestId('story-text').fill(['Slow one [delay:5s]', 'Slow two [delay:5s]', 'Slow three [delay:5s]'].join('\n'));
    await factory().getByTestId('generate-prompts').click();

    const cancel = factory().getByTestId('job-cancel');
    await cancel.waitFor({ timeout: RUN_LIMIT_MS });
    expect(await statuses()).toEqual(['processing', 'processing', 'processing']);
    await factory().getByTestId('results-in-progress').waitFor();
    await cancel.click();

    await toast('Generation cancelled').waitFor();
    await toast('Prompt generation cancelled').waitFor();
    await expect.poll(() => factory().getByTestId('job-progress').getAttribute('data-status')).toBe('cancelled');
    const after = await statuses();
    expect(after).not.toContain('processing');
    // The later pieces were never sent.
    expect(after.slice(1)).toEqual(['pending', 'pending']);
    expect(await factory().getByTestId('generate-prompts').isEnabled()).toBe(true);
  });

  it('keeps the button disabled for a provider without a key until one is typed, and stores the key', async () => {
    await openFactory();
    await factory().getByTestId('story-text').fill('A lonely lighthouse.');
    await factory().getByRole('radio', { name: 'Gemini' }).click();
    await expect.poll(() => bridgeCall('LLMService', 'GetCurrentProvider')).toBe('gemini');
    const key = factory().getByTestId('api-key');
    expect(await key.inputValue()).toBe('');
    expect(await key.getAttribute('type')).toBe('password');
    expect(await factory().getByTestId('model').getAttribute('placeholder')).toBe('gemini-2.5-flash');
    expect(await factory().getByTestId('generate-prompts').isDisabled()).toBe(true);

    await key.pressSequentially(STANDIN_KEY);
    await expect.poll(() => factory().getByTestId('generate-prompts').isEnabled()).toBe(true);
    await expect.poll(() => bridgeCall('LLMService', 'GetProviderConfig', 'gemini')).toMatchObject({ apiKey: STANDIN_KEY });
    expect(await bridgeCall('LLMService', 'HasProviderKey', 'gemini')).toBe(true);

    // The whole form in one picture: sentences mode and the open template.
    await factory().getByRole('radio', { name: 'Sentences' }).click();
    await factory().getByTestId('base-prompt-toggle').click();
    await factory().getByTestId('base-prompt-text').waitFor();
    await page.setViewportSize({ width: 1440, height: 1700 });
    await screenshots('prompts-form');
    await page.setViewportSize({ width: 1440, height: 900 });

    // A new page shows what the back end stored: the provider and its key.
    await page.reload();
    await openFactory();
    await expect.poll(() => factory().getByRole('radio', { name: 'Gemini' }).getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => factory().getByTestId('api-key').inputValue()).toBe(STANDIN_KEY);
  });
});
