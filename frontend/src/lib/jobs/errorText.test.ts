import { describe, expect, it } from 'vitest';
import { BridgeTransportError } from '../../bridge';
import { errorText } from './errorText';

const translated = JSON.stringify({ error: 'quota exceeded', translations: { ru: 'квота исчерпана' } });

describe('errorText', () => {
  it.each([
    ['no error', undefined, 'en', 'Unknown error'],
    ['null', null, 'en', 'Unknown error'],
    ['no error, Russian', undefined, 'ru', 'Неизвестная ошибка'],
    ['a transport failure', new BridgeTransportError('bridge call A.B failed: HTTP 502', 502), 'en', 'no answer from the application (bridge call A.B failed: HTTP 502)'],
    ['a transport failure, Russian', new BridgeTransportError('bridge call A.B failed: Failed to fetch', 0), 'ru', 'приложение не ответило (bridge call A.B failed: Failed to fetch)'],
    ['an empty text', '', 'en', 'Unknown error'],
    ['a plain text', 'failed to save image: disk full', 'en', 'failed to save image: disk full'],
    ['JSON with translations, Russian', translated, 'ru', 'квота исчерпана'],
    ['JSON with translations, English', translated, 'en', 'quota exceeded'],
    ['JSON without translations', '{"error":"bad prompt"}', 'ru', 'bad prompt'],
    ['JSON without an error member', '{"message":"x"}', 'en', '{"message":"x"}'],
    ['a JSON list', '["error"]', 'en', '["error"]'],
    ['a JSON text value', '"quoted"', 'en', '"quoted"'],
    ['an Error with a plain message', new Error('network down'), 'en', 'network down'],
    ['an Error whose message is translated JSON', new Error(translated), 'ru', 'квота исчерпана'],
    ['an object with translations', { error: 'e', translations: { ru: 'р' } }, 'ru', 'р'],
    ['an object whose translation is missing', { error: 'e', translations: { ru: 'р' } }, 'en', 'e'],
    ['an object whose translation is not a text', { error: 'e', translations: { ru: 5 } }, 'ru', 'e'],
    ['any other object', { code: 7 }, 'en', '{"code":7}'],
    ['a number', 42, 'en', '42'],
  ])('%s', (_what, error, language, expected) => {
    expect(errorText(error, language)).toBe(expected);
  });

  it('gives "Unknown error" for an object that cannot be written as JSON', () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(errorText(loop, 'en')).toBe('Unknown error');
  });
});
