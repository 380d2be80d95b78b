// An accessibility check with axe-core on each of the six tabs and the settings panel, in both
// themes and both languages: any serious or critical finding fails the test.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, startStack, stopStackAfterSuite, type Stack } from './harness';
import { untilStill } from './pixels';

const TABS = ['google_generator', 'google_transform', 'google_video', 'batch_video', 'prompt_generator', 'history'] as const;
const BLOCKING = new Set(['serious', 'critical']);

interface Finding {
  id: string;
  impact: string | null;
  help: string;
  targets: string[];
}

declare global {
  interface Window {
    axe: {
      run: (
        context: Element | Document,
        options: object,
      ) => Promise<{ violations: Array<{ id: string; impact?: string | null; help: string; nodes: Array<{ target: unknown[] }> }> }>;
    };
  }
}

async function axeSource(): Promise<string> {
  return readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
}

/** The serious and critical findings of axe on what is shown now. */
async function blockingFindings(page: Page, source: string): Promise<Finding[]> {
  // Evaluated, not added as a script tag: the page's content policy refuses inline scripts.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(source);
  // Colours are judged at rest: a toast or a theme fading in shows contrasts it never keeps.
  await untilStill(page);
  const findings = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact ?? null, help: v.help, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return findings.filter((finding) => finding.impact !== null && BLOCKING.has(finding.impact));
}

async function setThemeAndLanguage(page: Page, theme: 'light' | 'dark', language: 'EN' | 'RU'): Promise<void> {
  for (let i = 0; i < 3 && (await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')) !== theme; i++)
    await page.getByTestId('theme-toggle').click();
  expect(await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')).toBe(theme);
  if ((await page.getByTestId('language-toggle').innerText()) !== language) await page.getByTestId('language-toggle').click();
  await expect.poll(() => page.getByTestId('language-toggle').innerText()).toBe(language);
  await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(language.toLowerCase());
}

describe('accessibility', () => {
  let stack: Stack | undefined;
  let page: Page;
  let source: string;
  stopStackAfterSuite(() => stack);

  beforeAll(async () => {
    source = await axeSource();
    stack = await startStack();
    page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    // Outside the festive days, so that no snow moves under the check.
    await page.clock.setFixedTime(new Date('2026-06-15T12:00:00'));
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();

  });

  // Something in every part of the screen: a picture in the grid, a job with a failed task whose
  // list is open and whose Retry is offered, and that job open in the history with its tasks.
  it('shows a picture and a failed task to check', async () => {
    const generator = page.getByTestId('form-google_generator');
    for (const prompt of ['a quiet lake [size:32x16]', 'a refused picture [status:400] [size:32x16]']) {
      await generator.getByTestId('prompt-text').fill(prompt);
      await generator.getByTestId('generate-button').click();
      await expect.poll(() => generator.getByTestId('job-progress').getAttribute('data-status'), { timeout: 60_000 }).toBe('completed');
    }
    await expect.poll(() => page.getByTestId('media-tile').count(), { timeout: 30_000 }).toBeGreaterThan(0);
    await generator.getByTestId('job-failed-toggle').click();
    await generator.getByTestId('job-failed-list').waitFor();
    await generator.getByTestId('job-retry').waitFor();
    await page.getByTestId('tab-history').click();
    await page.getByTestId('history-job').first().click();
    await expect.poll(() => page.getByTestId('history-task').count()).toBe(1);
    await page.getByTestId('tab-google_generator').click();
  }, 180_000);

  it('catches a control without a name, so a pass means something', async () => {
    await page.evaluate(() => document.body.append(Object.assign(document.createElement('button'), { id: 'nameless-probe' })));
    const found = await blockingFindings(page, source);
    await page.evaluate(() => document.getElementById('nameless-probe')?.remove());
    expect(found.filter((finding) => finding.targets.includes('#nameless-probe')).map((finding) => finding.id)).toEqual(['button-name']);
  });

  for (const theme of ['light', 'dark'] as const) {
    for (const language of ['EN', 'RU'] as const) {
      it(`has no serious finding on any tab or in the settings, ${theme}, ${language}`, async () => {
        await setThemeAndLanguage(page, theme, language);
        const found: Record<string, Finding[]> = {};
        for (const tab of TABS) {
          await page.getByTestId(`tab-${tab}`).click();
          await expect.poll(() => page.getByTestId(`form-${tab}`).isVisible()).toBe(true);
          found[tab] = await blockingFindings(page, source);
        }
        await page.getByTestId('settings-open').click();
        await page.getByTestId('settings-panel').waitFor();
        found.settings = await blockingFindings(page, source);
        await page.keyboard.press('Escape');
        await page.getByTestId('settings-panel').waitFor({ state: 'detached' });
        expect(found).toEqual(Object.fromEntries([...TABS, 'settings'].map((where) => [where, []])));
      }, 120_000);
    }
  }
});
