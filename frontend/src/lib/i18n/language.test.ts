import { describe, expect, it, vi } from 'vitest';
import { LanguageState } from './language';

function setup(stored: unknown, browser: string) {
  const call = vi.fn(async (_service: string, method: string, ..._args: unknown[]) => {
    if (stored instanceof Error) throw stored;
    return method === 'GetLanguage' ? stored : undefined;
  });
  return { language: new LanguageState(call as never, () => ({ language: browser, languages: [browser] })), call };
}

describe('LanguageState', () => {
  it.each([
    ['auto', 'ru-RU', 'ru'],
    ['auto', 'en-GB', 'en'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'de-DE', 'ru'],
    ['blue', 'ru-RU', 'ru'],
    [new Error('no settings'), 'ru-RU', 'ru'],
  ])('stored %j on a %s system shows %s', async (stored, browser, effective) => {
    const { language } = setup(stored, browser);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await language.init();
    expect(language.snapshot.effectiveLanguage).toBe(effective);
  });

  it('uses the system language before the stored mode is read', () => {
    const { language } = setup('en', 'ru-RU');
    expect(language.t('ui.themeDark')).toBe('Тёмная');
  });

  it('counts by the rules of the effective language', async () => {
    const { language } = setup('ru', 'en-GB');
    await language.init();
    expect(language.t('prompts.generateImages', { count: 5 })).toBe('Создать 5 изображений');
  });

    it('leaves auto for good on toggle, alternating en and ru, and stores each choice', async () => {
    const { language, call } = setup('auto', 'ru-RU');
    await language.init();
    await language.toggleLanguage();
    expect([language.snapshot.languageMode, language.t('ui.themeDark')]).toEqual(['en', 'Dark']);
    await language.toggleLanguage();
    expect(language.snapshot.languageMode).toBe('ru');
    expect(call.mock.calls.filter(([, m]) => m === 'UpdateLanguage').map((c) => c[2])).toEqual(['en', 'ru']);
  });
});
