// What the user reads for an error. The back end passes some errors of the generation service on
// as JSON carrying a message per language; those show in the page's language.
import { tables, translate, type Language } from '../i18n/translate';

function say(language: string, key: string, values?: Record<string, unknown>): string {
  const known: Language = language === 'ru' ? 'ru' : 'en';
  return translate(tables[known], key, values, known);
}

interface Translated {
  error?: unknown;
  translations?: Record<string, unknown> | null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The translated or plain message of a JSON text that is an object with `error`; else null. */
function fromJsonText(text: string, language: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(parsed) || !('error' in parsed)) return null;
  const { error, translations } = parsed as Translated;
  const translated = isObject(translations) ? translations[language] : undefined;
  if (translated !== undefined && translated !== null) return String(translated);
  return String(error);
}

export function errorText(error: unknown, language: string): string {
  const unknown = () => say(language, 'tasks.unknownError');
  if (error === null || error === undefined || error === '') return unknown();
  if (typeof error === 'string') return fromJsonText(error, language) ?? error;
  // The page lost its line to the program: the user reads that, with the technical cause after it.
  if (error instanceof Error && error.name === 'BridgeTransportError') return say(language, 'common.connectionFailed', { detail: error.message });
  if (error instanceof Error) return fromJsonText(error.message, language) ?? error.message;
  if (isObject(error)) {
    const { error: plain, translations } = error as Translated;
    const translated = isObject(translations) ? translations[language] : undefined;
    if (typeof translated === 'string') return translated;
    if (typeof plain === 'string') return plain;
  }
  try {
    return JSON.stringify(error) ?? unknown();
  } catch {
    return unknown();
  }
}
