// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MainScreenContext } from '@/app/mainScreen';
import { TooltipProvider } from '@/components/ui';
import { getCurrentPromptsData } from '@/features/images';
import { en } from '@/lib/i18n/messages/en';
import type { Job } from '@/lib/jobs/types';
import { PromptFactory } from './factoryState';
import { PromptGeneratorForm } from './PromptGeneratorForm';
import { fakeDeps, PROVIDERS, type Answer } from './testDeps';

afterEach(cleanup);

async function form(answers: Record<string, Answer> = {}) {
  const fake = fakeDeps(answers);
  const factory = new PromptFactory(fake.deps);
  const switchTab = vi.fn();
  render(
    <MainScreenContext.Provider value={{ activeTab: 'prompt_generator', switchTab }}>
      <TooltipProvider>
        <PromptGeneratorForm state={factory} />
      </TooltipProvider>
    </MainScreenContext.Provider>,
  );
  await act(() => vi.waitFor(() => expect(factory.state.initialised).toBe(true)));
  return { factory, switchTab, ...fake, button: () => screen.getByTestId('generate-prompts') as HTMLButtonElement };
}

const promptJob: Job = { id: 'j1', type: 'prompt_generation', status: 'running', tasks: [] };

describe('the generate button', () => {
  it('counts the pieces and is enabled with a story and a key', async () => {
    const { button } = await form();
    expect(button().disabled).toBe(true);
    fireEvent.change(screen.getByTestId('story-text'), { target: { value: 'a fox\n\na whale' } });
    expect(screen.getByTestId('piece-count').textContent).toBe('2');
    expect(button().disabled).toBe(false);
  });

  it('stays disabled without a key until one is typed, which is stored at once', async () => {
    const { button, named } = await form({ 'LLMService.GetProviderConfig': { apiKey: '', model: '' } });
    fireEvent.change(screen.getByTestId('story-text'), { target: { value: 'a fox' } });
    expect(button().disabled).toBe(true);
    await act(async () => {
      fireEvent.change(screen.getByTestId('api-key'), { target: { value: 'sk-typed' } });
    });
    expect(button().disabled).toBe(false);
    expect(named('LLMService.UpdateProviderConfig').map((c) => c.args)).toEqual([['openai', { apiKey: 'sk-typed', model: '' }]]);
    expect((screen.getByTestId('api-key') as HTMLInputElement).type).toBe('password');
  });
});

describe('the split method', () => {
  it('shows the grouping options in sentences mode only, and the limit only while grouping', async () => {
    const { factory } = await form();
    expect(screen.queryByText(en.promptFactory.groupSentencesByLength)).toBeNull();
    act(() => factory.setSplitMethod('sentences'));
    expect(screen.getByTestId('grouping-note').textContent).toBe(en.promptFactory.groupSentencesDescription);
    expect(screen.getByLabelText('Character Limit per Prompt')).toBeTruthy();
    act(() => factory.setGroupSentences(false));
    expect(screen.getByTestId('grouping-note').textContent).toBe(en.promptFactory.onePromptPerSentenceDescription);
    expect(screen.queryByLabelText('Character Limit per Prompt')).toBeNull();
  });
});

describe('the provider fields', () => {
  it.each([
    ['openai', 'gpt-4o', 'OpenAI'],
    ['openrouter', 'Enter model name', 'OpenRouter'],
  ])('for %s: model placeholder %s and the key note naming %s', async (id, placeholder, name) => {
    const { factory } = await form();
    await act(() => factory.selectProvider(id));
    expect((screen.getByTestId('model') as HTMLInputElement).placeholder).toBe(placeholder);
    expect(screen.getByText(en.promptFactory.apiKeyDescription.replaceAll('{provider}', name))).toBeTruthy();
  });

  it('draws a mark for the known providers and a lightning sign for others', async () => {
    await form({ 'LLMService.GetAvailableProviders': { ...PROVIDERS, anthropic: { name: '', models: null } } });
    const group = screen.getByRole('radiogroup', { name: 'LLM Provider' });
    expect(within(group).getAllByRole('radio').map((item) => item.textContent)).toEqual(['Gemini', 'OpenAI', 'OpenRouter', '⚡anthropic']);
    for (const name of ['OpenAI', 'Gemini', 'OpenRouter']) expect(within(group).getByRole('img', { name })).toBeTruthy();
  });
});

describe('the results', () => {
  async function withRows() {
    const setup = await form();
    act(() => setup.factory.setStory(`${'a'.repeat(70)}\ntwo\nthree`));
    await act(() => setup.factory.generate());
    act(() => {
      setup.emit('job_started', { job: promptJob });
      setup.emit('prompt_generated', { job_id: 'j1', generated_text: 'A long fox', task_index: 0 });
      setup.emit('task_failed', { job: promptJob, task_index: 1, error: '' });
    });
    return setup;
  }

  it('lists every row with number, status and text, and the header badges', async () => {
    await withRows();
    const rows = screen.getAllByTestId('result-row');
    expect(rows.map((row) => row.dataset.status)).toEqual(['completed', 'failed', 'processing']);
    expect(rows.map((row) => within(row).getByTestId('result-number').textContent)).toEqual(['01', '02', '03']);
    expect(within(rows[0]).getByTestId('result-input').textContent).toBe(`${'a'.repeat(60)}...`);
    expect(within(rows[0]).getByTestId('result-text').textContent).toBe('A long fox');
    expect(within(rows[1]).getByTestId('result-error').textContent).toBe('Unknown error');
    expect(rows[2].textContent).toContain('Processing...');
    expect(screen.getByTestId('results-count').textContent).toBe('3');
    expect(screen.getByTestId('results-in-progress').textContent).toBe('In Progress');
  });

  it("shows the job's own figures in the badges, the zero ones not at all", async () => {
    const { emit } = await withRows();
    expect(screen.queryByTestId('results-success')).toBeNull();
    const statistics = { total_tasks: 3, completed_tasks: 2, success_tasks: 1, failed_tasks: 1, elapsed_time: 0 };
    act(() => emit('job_completed', { job: { ...promptJob, status: 'completed', statistics } }));
    expect(screen.getByTestId('results-success').textContent).toBe('✓ 1');
    expect(screen.getByTestId('results-failed').textContent).toBe('✗ 1');
    expect(screen.queryByTestId('results-in-progress')).toBeNull();
  });

  it('hides the results once they are cleared', async () => {
    const { factory } = await withRows();
    act(() => factory.clearResults());
    expect(screen.queryByTestId('results')).toBeNull();
  });

  it('sends the prompts to the image generation form and switches to it', async () => {
    const { switchTab } = await withRows();
    fireEvent.click(screen.getByTestId('results-send-generation'));
    expect(switchTab).toHaveBeenCalledWith('google_generator');
    expect(getCurrentPromptsData('google_generator').prompts).toEqual(['A long fox']);
  });

  it.each(['results-copy', 'results-send-generation', 'results-send-transform'])('disables %s while no prompt is finished', async (testId) => {
    const { factory } = await form();
    act(() => factory.setStory('one'));
    await act(() => factory.generate());
    expect((screen.getByTestId(testId) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('results-clear') as HTMLButtonElement).disabled).toBe(false);
  });
});
