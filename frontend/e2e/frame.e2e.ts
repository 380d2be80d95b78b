// The frame of the page: title bar, theme and language, seasonal decoration. Screenshots of the
// frame, checked for what they show, land in e2e/screenshots/ (not kept in the repository) for a
// look by eye.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, frontendDir, projectVersion, type Stack, startStack, stopStackAfterSuite } from './harness';
import { expectTheme, untilStill } from './pixels';

type BridgeWindow = Window & { __pictavo: { call<T>(service: string, method: string, ...args: unknown[]): Promise<T> } };

const SHOTS = join(frontendDir, 'e2e', 'screenshots');

describe('the frame', () => {
  let stack: Stack;

  beforeAll(async () => {
    stack = await startStack();
  });

  stopStackAfterSuite(() => stack);

  async function openPage(options: { at?: string; colorScheme?: 'light' | 'dark' } = {}): Promise<Page> {
    const page = await stack.browser.context.newPage();
    forwardPageErrors(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light' });
    // The clock belongs to the whole browser context: every page sets its own day, an ordinary one
    // unless a test asks for another.
    await page.clock.setFixedTime(new Date(options.at ?? '2026-06-15T12:00:00'));
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();
    return page;
  }

  const stored = (page: Page, method: string) =>
    page.evaluate((name) => (window as unknown as BridgeWindow).__pictavo.call<string>('ConfigManager', name), method);
  const isDark = (page: Page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
  const themeMode = (page: Page) => page.getByTestId('theme-toggle').getAttribute('data-theme-mode');
  const batchTabTitle = (page: Page) => page.getByTestId('tab-batch_video').getAttribute('aria-label');

  async function setTheme(page: Page, mode: string) {
    for (let i = 0; i < 3 && (await themeMode(page)) !== mode; i++) await page.getByTestId('theme-toggle').click();
    expect(await themeMode(page)).toBe(mode);
  }

  async function setLanguage(page: Page, label: 'EN' | 'RU') {
    if ((await page.getByTestId('language-toggle').innerText()) !== label) await page.getByTestId('language-toggle').click();
    await expect.poll(() => page.getByTestId('language-toggle').innerText()).toBe(label);
  }

  it('shows the product name and the version in the title bar', async () => {
    const page = await openPage();
    await expect.poll(() => page.getByTestId('version').textContent()).toBe(` v${await projectVersion()}`);
    expect(await page.getByTestId('titlebar').innerText()).toContain('Pictavo');
    await page.close();
  });

  it('switches, stores and keeps the theme across a reload', async () => {
    const page = await openPage({ colorScheme: 'dark' });
    // A fresh settings file holds no theme: auto, following the dark system.
    await expect.poll(() => themeMode(page)).toBe('auto');
    expect(await isDark(page)).toBe(true);

    await page.getByTestId('theme-toggle').click(); // auto → light
    expect([await themeMode(page), await isDark(page)]).toEqual(['light', false]);
    await page.getByTestId('theme-toggle').click(); // light → dark
    expect([await themeMode(page), await isDark(page)]).toEqual(['dark', true]);
    await expect.poll(() => stored(page, 'GetTheme')).toBe('dark');

    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    await page.getByTestId('main-screen').waitFor();
    expect([await themeMode(page), await isDark(page)]).toEqual(['dark', true]);

    // auto follows the system's preference live.
    await page.getByTestId('theme-toggle').click(); // dark → auto
    expect(await isDark(page)).toBe(false);
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => isDark(page)).toBe(true);
    await page.close();
  });

  it('switches, stores and keeps the language across a reload', async () => {
    const page = await openPage();
    await setLanguage(page, 'EN');
    expect(await batchTabTitle(page)).toBe('Batch Video');
    await setLanguage(page, 'RU');
    expect(await batchTabTitle(page)).toBe('Пакетное видео');
    await expect.poll(() => stored(page, 'GetLanguage')).toBe('ru');

    await page.reload();
    await page.getByTestId('main-screen').waitFor();
    await expect.poll(() => page.getByTestId('language-toggle').innerText()).toBe('RU');
    expect(await batchTabTitle(page)).toBe('Пакетное видео');
    expect(await page.getByTestId('theme-toggle').getAttribute('aria-label')).toMatch(/^Текущая тема: /);
    await page.close();
  });

  it.each([
    ['29 December: no snow, the Google icon', '2025-12-29T12:00:00', false],
    ['1 January: snow and the tree', '2026-01-01T12:00:00', true],
  ])('%s', async (_what, at, festive) => {
    const page = await openPage({ at });
    expect(await page.getByTestId('christmas-tree').count()).toBe(festive ? 1 : 0);
    expect(await page.getByTestId('snow').count()).toBe(festive ? 1 : 0);
    expect(await page.getByTestId('snow-toggle').count()).toBe(festive ? 1 : 0);
    if (festive) {
      await setLanguage(page, 'EN');
      await page.getByTestId('snow-toggle').click();
      expect(await page.getByTestId('snow').count()).toBe(0);
      expect(await page.getByTestId('snow-toggle').getAttribute('aria-label')).toBe('Show snow');
      await setLanguage(page, 'RU');
      expect(await page.getByTestId('snow-toggle').getAttribute('aria-label')).toBe('Показать снег');
      await page.getByTestId('snow-toggle').click();
      expect(await page.getByTestId('snow').count()).toBe(1);
      expect(await page.getByTestId('snow-toggle').getAttribute('aria-label')).toBe('Скрыть снег');
    }
    await page.close();
  });

  it('keeps the inactive forms alive and shows the active tab', async () => {
    const page = await openPage();
    await page.getByTestId('tab-google_transform').click();
    expect(await page.getByTestId('form-google_transform').isVisible()).toBe(true);
    expect(await page.getByTestId('form-google_generator').isHidden()).toBe(true);
    expect(await page.getByTestId('form-google_generator').count()).toBe(1);
    expect(await page.getByTestId('tab-google_transform').getAttribute('aria-selected')).toBe('true');
    await page.close();
  });

  it('shows the frame in both themes and languages, and keeps screenshots of it', async () => {
    await mkdir(SHOTS, { recursive: true });
    const page = await openPage();
    const tabTitles = () => page.getByRole('tab').evaluateAll((tabs) => tabs.map((tab) => tab.getAttribute('aria-label')));
    const expected = {
      EN: { lang: 'en', tabs: ['Google Generate', 'Google Transform', 'Google Video', 'Batch Video', 'Prompt Factory', 'History'], minimise: 'Minimise' },
      RU: { lang: 'ru', tabs: ['Google: создание', 'Google: преобразование', 'Google: видео', 'Пакетное видео', 'Фабрика промптов', 'История'], minimise: 'Свернуть' },
    };
    for (const language of ['EN', 'RU'] as const) {
      await setLanguage(page, language);
      for (const theme of ['light', 'dark'] as const) {
        await setTheme(page, theme);
        await page.mouse.move(640, 400);
        await untilStill(page);
        const shot = await page.screenshot({ path: join(SHOTS, `frame-${theme}-${language.toLowerCase()}.png`) });
        await expectTheme(page, shot, theme);
        expect(await page.evaluate(() => document.documentElement.lang)).toBe(expected[language].lang);
        expect(await page.getByTestId('titlebar').innerText()).toContain('Pictavo');
        expect(await tabTitles()).toEqual(expected[language].tabs);
        expect(await page.getByTestId('tab-google_generator').getAttribute('aria-selected')).toBe('true');
        const controls = page.getByTestId('window-controls');
        if (await controls.count()) expect(await controls.getByRole('button').first().getAttribute('aria-label')).toBe(expected[language].minimise);
      }
    }
    await page.close();
  });
});
