// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { TooltipProvider } from '@/components/ui';
import { PromptListController } from './promptController';
import { PromptHandler, type PromptHandlerHandle } from './PromptHandler';
import { fakeDeps } from './testDeps';

afterEach(cleanup);

function setup(prompts: string[] = []) {
  const fake = fakeDeps();
  const controller = new PromptListController(fake.deps);
  if (prompts.length) controller.loadPromptsProgrammatically(prompts);
  const reports: Array<[boolean, number]> = [];
  const ref = createRef<PromptHandlerHandle>();
  render(
    <TooltipProvider>
      <PromptHandler controller={controller} label="Prompt *" placeholder="Describe" ref={ref} onListChange={(has, count) => reports.push([has, count])} />
    </TooltipProvider>,
  );
  const box = () => screen.getByTestId('prompt-text') as HTMLTextAreaElement;
  return { controller, reports, ref, box, fake };
}

describe('the prompt editor', () => {
  it('without a list shows no navigator; typing is the current text', () => {
    const { controller, box } = setup();
    expect(screen.queryByTestId('prompt-navigator')).toBeNull();
    fireEvent.change(box(), { target: { value: 'a cat' } });
    expect(controller.text).toBe('a cat');
  });

  it.each([
    ['wheel down', (strip: HTMLElement) => fireEvent.wheel(strip, { deltaY: 100 }), 'b'],
    ['wheel up from the first wraps to the last', (strip: HTMLElement) => fireEvent.wheel(strip, { deltaY: -100 }), 'c'],
    ['Right arrow', (strip: HTMLElement) => fireEvent.keyDown(strip, { key: 'ArrowRight' }), 'b'],
    ['Down arrow', (strip: HTMLElement) => fireEvent.keyDown(strip, { key: 'ArrowDown' }), 'b'],
    ['Left arrow', (strip: HTMLElement) => fireEvent.keyDown(strip, { key: 'ArrowLeft' }), 'c'],
    ['Up arrow', (strip: HTMLElement) => fireEvent.keyDown(strip, { key: 'ArrowUp' }), 'c'],
    ['the next button', () => fireEvent.click(screen.getByTestId('prompt-next')), 'b'],
    ['the previous button', () => fireEvent.click(screen.getByTestId('prompt-previous')), 'c'],
  ])('%s moves through the list', (_name, act_, shown) => {
    const { box } = setup(['a', 'b', 'c']);
    act_(screen.getByTestId('prompt-navigator'));
    expect(box().value).toBe(shown);
  });

  it('the wheel does not scroll the page', () => {
    setup(['a', 'b']);
    const wheel = new WheelEvent('wheel', { deltaY: 50, bubbles: true, cancelable: true });
    screen.getByTestId('prompt-navigator').dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
  });

  it.each([
    ['3', 'c'],
    ['9', 'c'],
    ['0', 'a'],
  ])('typing %s in the number field shows %s (kept within the list)', (typed, shown) => {
    const { box } = setup(['a', 'b', 'c']);
    const field = screen.getByRole('spinbutton');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(box().value).toBe(shown);
  });

  it('shows position and length, offers remove only with more than one, and reports the length', () => {
    const { reports } = setup(['a', 'b']);
    expect(screen.getByTestId('prompt-count').textContent).toBe('of 2');
    fireEvent.click(screen.getByTestId('remove-current-prompt'));
    expect(screen.queryByTestId('remove-current-prompt')).toBeNull();
    fireEvent.click(screen.getByTestId('clear-prompts'));
    expect(screen.queryByTestId('prompt-navigator')).toBeNull();
    expect(reports).toEqual([
      [true, 2],
      [true, 1],
      [false, 0],
    ]);
  });

  it('adds an empty prompt and announces its position', () => {
    const { box, fake } = setup();
    fireEvent.change(box(), { target: { value: 'first' } });
    fireEvent.click(screen.getByTestId('add-empty-prompt'));
    expect(box().value).toBe('');
    expect(screen.getByTestId('prompt-count').textContent).toBe('of 2');
    expect(fake.notices).toContainEqual(['success', 'prompts.emptyPromptAdded {"index":2}']);
  });

  it('offers its data and ready-list loading through a ref', () => {
    const { ref, box } = setup();
    act(() => ref.current!.loadPromptsProgrammatically(['x', 'y']));
    expect(box().value).toBe('x');
    expect(ref.current!.getCurrentPromptsData()).toEqual({ prompts: ['x', 'y'], hasMultiplePrompts: true });
  });
});
