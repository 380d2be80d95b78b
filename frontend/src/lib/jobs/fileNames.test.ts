import { describe, expect, it } from 'vitest';
import { batchStamp, promptSlug } from './fileNames';

describe('promptSlug', () => {
  it.each([
    ['Prompt: A cat, on the roof!', '_A_cat_on_the_roof'],
    ['Котик на крыше', 'Котик_на_крыше'],
    ['!!!', ''],
    ['', ''],
    ['   ', ''],
    ['a dog', 'a_dog'],
    ['PROMPT dog', '_dog'],
    ['prompting a dog', 'ing_a_dog'],
    ['Prompt', ''],
    ['the prompt: a dog', 'the_prompt_a_dog'],
    ['snake_case__name', 'snake_case_name'],
    ['  tabs\tand\nlines  ', 'tabs_and_lines'],
    ['東京の夜 2024', '東京の夜_2024'],
    ['café — naïve', 'café_naïve'],
    ['مرحبا بالعالم', 'مرحبا_بالعالم'],
    ['a'.repeat(40), 'a'.repeat(30)],
    ['one two three four five six seven', 'one_two_three_four_five_six_se'],
    ['😀'.repeat(3) + 'x', 'x'],
    ['𝔸'.repeat(31), '𝔸'.repeat(30)],
  ])('%j gives %j', (prompt, slug) => {
    expect(promptSlug(prompt)).toBe(slug);
  });
});

describe('batchStamp', () => {
  it.each([
    ['2024-12-31T23:59:58Z', '20241231235958'],
    ['2025-01-02T03:04:05Z', '20250102030405'],
    // Local offsets do not matter: the stamp is in UTC.
    ['2025-06-30T23:30:00-02:00', '20250701013000'],
  ])('%s gives %s', (iso, stamp) => {
    expect(batchStamp(new Date(iso))).toBe(stamp);
  });
});
