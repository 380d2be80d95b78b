import { describe, expect, it } from 'vitest';
import { en } from './messages/en';
import { ru } from './messages/ru';
import { detectSystemLanguage, messageKeys, placeholders, translate } from './translate';

describe('translate', () => {
  it.each([
    ['a text', 'images.sort.dateNewest', undefined, 'Date (Newest)'],
    ['a top-level section key', 'ui.themeDark', undefined, 'Dark'],
    ['every placeholder replaced', 'toasts.promptsLoaded', { count: 3, filename: 'a.txt' }, 'Loaded 3 prompts from a.txt'],
    ['a repeated placeholder, all occurrences', 'promptFactory.apiKeyDescription', { provider: 'Gemini' }, 'Your own Gemini API key: the prompts are generated on your Gemini account.'],
    ['a placeholder without a value stays', 'toasts.promptsLoaded', { count: 3 }, 'Loaded 3 prompts from {filename}'],
    ['values that are not texts are written as text', 'tasks.generationCompleted', { success: 0, total: 2, elapsed: 1.5 }, 'Generation completed! 0/2 successful (1.5s)'],
    ['a section, not a text, gives the key', 'images.sort', undefined, 'images.sort'],
    ['a missing key gives the key', 'images.nothing', undefined, 'images.nothing'],
    ['a step past a text gives the key', 'images.delete.more', undefined, 'images.delete.more'],
    ['a missing section gives the key', 'nowhere.at.all', undefined, 'nowhere.at.all'],
    ['inherited names are not keys', 'images.toString', undefined, 'images.toString'],
  ])('%s', (_what, key, values, expected) => {
    expect(translate(en, key, values)).toBe(expected);
  });

  it('reads the Russian table with the same keys', () => {
    expect(translate(ru, 'tasks.hours')).toBe('ч');
    expect(translate(ru, 'ui.currentTheme', { theme: 'Тёмная' })).toBe('Текущая тема: Тёмная');
  });
});

describe('message tables', () => {
  const english = messageKeys(en).sort();
  const russian = messageKeys(ru).sort();

  it('have the same keys in both languages', () => {
    expect(russian).toEqual(english);
  });

  it.each(english)('%s has the same placeholders in both languages and no empty text', (key) => {
    const [e, r] = [translate(en, key), translate(ru, key)];
    expect(e.trim()).not.toBe('');
    expect(r.trim()).not.toBe('');
    expect(placeholders(r)).toEqual(placeholders(e));
  });

  it.each([
    ['tasks.hours', 'h', 'ч'],
    ['tasks.minutes', 'm', 'м'],
    ['tasks.seconds', 's', 'с'],
  ])('time unit %s', (key, english, russian) => {
    expect([translate(en, key), translate(ru, key)]).toEqual([english, russian]);
  });
});

describe('detectSystemLanguage', () => {
  it.each([
    ['ru-RU', [], 'ru'],
    ['RU', [], 'ru'],
    ['en-US', ['ru-RU'], 'en'],
    ['', ['ru-RU', 'en'], 'ru'],
    [undefined, undefined, 'en'],
    ['de-DE', [], 'en'],
    ['rus', [], 'en'],
  ] as const)('%s with list %j gives %s', (language, languages, expected) => {
    expect(detectSystemLanguage(language, languages)).toBe(expected);
  });
});
