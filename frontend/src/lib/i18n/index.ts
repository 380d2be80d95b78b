// Texts by message key in the page's language. A text with a number takes plural forms in the tables
// (`{ one: '{count} image', other: '{count} images' }`; Russian also `few` and `many`) and is looked
// up with that number as `count`: `t('prompts.generateImages', { count: 5 })`.
export { languageState, LanguageState, t, useLanguage, useT, isLanguageMode } from './language';
export type { LanguageApi, LanguageMode, LanguageSnapshot } from './language';
export { detectSystemLanguage, isPluralForms, messageKeys, placeholders, pluralCategory, tables, translate } from './translate';
export type { Language, MessageValues, PluralForms } from './translate';
