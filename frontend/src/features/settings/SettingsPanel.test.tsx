// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BridgeCallError } from '@/bridge';
import { TooltipProvider } from '@/components/ui';
import { closeSettings, openSettings, OutputFolder, ServiceKey, settingsPanel } from '@/lib/settingsPanel';
import { EmbedDetails } from './embedDetails';
import { RetrySettings, type RetryValues } from './retrySettings';
import { SettingsPanel } from './SettingsPanel';

afterEach(() => {
  cleanup();
  closeSettings();
});

const STORED = 'sk-stored-secret';
const BROWSER_MODE = 'native file pickers are not available in browser mode';

const RETRY_DEFAULTS: RetryValues = { enabled: false, max_attempts: 5, max_wait_seconds: 300 };

/** A back end holding one key and one output folder, recording every call. */
function fakeBackEnd({
  key = '',
  refuseKey = '',
  folder = '/home/u/Pictavo',
  picker = '',
  embed = true,
  refuseEmbed = '',
  retry = RETRY_DEFAULTS,
  refuseRetry = '',
} = {}) {
  const calls: string[] = [];
  const stored: RetryValues[] = [];
  const state = { key, folder, embed, retry };
  const call = async <T,>(service: string, method: string, ...args: unknown[]): Promise<T> => {
    calls.push(`${service}.${method}`);
    switch (`${service}.${method}`) {
      case 'ConfigManager.HasAPIKey':
        return (state.key !== '') as T;
      case 'ConfigManager.UpdateAPIKey':
        if (refuseKey) throw new BridgeCallError(refuseKey);
        state.key = String(args[0]);
        return undefined as T;
      case 'ConfigManager.GetOutputDirectory':
        return state.folder as T;
      case 'ConfigManager.SetOutputDirectory':
        if (!String(args[0]).startsWith('/')) throw new BridgeCallError(`invalid output directory: ${String(args[0])}`);
        state.folder = String(args[0]);
        return undefined as T;
      case 'ConfigManager.GetEmbedGenerationDetails':
        return state.embed as T;
      case 'ConfigManager.UpdateEmbedGenerationDetails':
        if (refuseEmbed) throw new BridgeCallError(refuseEmbed);
        state.embed = args[0] as boolean;
        return undefined as T;
      case 'ConfigManager.GetRetrySettings':
        return { ...state.retry } as T;
      case 'ConfigManager.UpdateRetrySettings':
        if (refuseRetry) throw new BridgeCallError(refuseRetry);
        state.retry = { ...(args[0] as RetryValues) };
        stored.push(state.retry);
        return undefined as T;
      case 'FileService.UserSelectOutputDir':
        if (picker === 'browser') throw new BridgeCallError(BROWSER_MODE);
        if (picker) state.folder = picker;
        return undefined as T;
    }
    throw new Error(`unexpected call ${service}.${method}`);
  };
  const serviceKey = new ServiceKey(call);
  const outputFolder = new OutputFolder(call, (action) => action());
  const embedDetails = new EmbedDetails(call);
  const retrySettings = new RetrySettings(call);
  return { calls, stored, state, serviceKey, outputFolder, embedDetails, retrySettings };
}

async function showPanel(backEnd: ReturnType<typeof fakeBackEnd>) {
  render(
    <TooltipProvider>
      <SettingsPanel
        serviceKey={backEnd.serviceKey}
        outputFolder={backEnd.outputFolder}
        embedDetails={backEnd.embedDetails}
        retrySettings={backEnd.retrySettings}
      />
    </TooltipProvider>,
  );
  act(() => openSettings());
  await screen.findByTestId('settings-panel');
  await waitFor(() => expect(screen.getByTestId('settings-folder-path').textContent).toBe(backEnd.state.folder));
}

const keyField = () => screen.getByTestId('settings-key-input') as HTMLInputElement;
const keyStatus = () => screen.getByTestId('settings-key-status').textContent;

describe('the service key', () => {
  it('is entered masked, saved, and never shown back', async () => {
    const backEnd = fakeBackEnd();
    await showPanel(backEnd);
    await waitFor(() => expect(keyStatus()).toBe('No key is stored'));
    expect(keyField().type).toBe('password');
    fireEvent.click(screen.getByRole('button', { name: 'Show key' }));
    expect(keyField().type).toBe('text');

    fireEvent.change(keyField(), { target: { value: `  ${STORED} ` } });
    fireEvent.click(screen.getByTestId('settings-key-save'));
    await waitFor(() => expect(keyStatus()).toBe('A key is stored'));
    expect(backEnd.state.key).toBe(STORED);
    expect(keyField().value).toBe('');
    expect(keyField().placeholder).toBe('Type a new key to replace the stored one');
    expect(backEnd.calls).not.toContain('ConfigManager.GetAPIKey');
    expect(document.body.textContent).not.toContain(STORED);
  });

  it('is cleared with an empty key', async () => {
    const backEnd = fakeBackEnd({ key: STORED });
    await showPanel(backEnd);
    await waitFor(() => expect(keyStatus()).toBe('A key is stored'));
    fireEvent.click(screen.getByTestId('settings-key-clear'));
    await waitFor(() => expect(keyStatus()).toBe('No key is stored'));
    expect(backEnd.state.key).toBe('');
    expect(screen.queryByTestId('settings-key-clear')).toBeNull();
  });

  it("shows the back end's refusal in a sentence of the page", async () => {
    const backEnd = fakeBackEnd({ refuseKey: 'invalid API key: it must not contain line breaks or other control characters' });
    await showPanel(backEnd);
    fireEvent.change(keyField(), { target: { value: 'bad\u0007key' } });
    fireEvent.click(screen.getByTestId('settings-key-save'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The key could not be saved: invalid API key: it must not contain line breaks or other control characters',
    );
    expect(keyField().value).toBe('bad\u0007key');
  });
});

describe('the output folder', () => {
  it.each([
    ['the desktop picker', '/media/pictures', 1],
    ['a cancelled picker', '', 0],
  ])('is changed with %s', async (_what, picked, changes) => {
    const backEnd = fakeBackEnd({ picker: picked });
    await showPanel(backEnd);
    fireEvent.click(screen.getByTestId('settings-folder-change'));
    await waitFor(() => expect(screen.getByTestId('settings-folder-path').textContent).toBe(picked || '/home/u/Pictavo'));
    expect(screen.queryByTestId('settings-folder-input')).toBeNull();
    expect(backEnd.outputFolder.changes.get()).toBe(changes);
  });

  it('is typed where there is no picker, and checked by the back end', async () => {
    const backEnd = fakeBackEnd({ picker: 'browser' });
    await showPanel(backEnd);
    fireEvent.click(screen.getByTestId('settings-folder-change'));
    const field = (await screen.findByTestId('settings-folder-input')) as HTMLInputElement;
    expect(field.value).toBe('/home/u/Pictavo');

    fireEvent.change(field, { target: { value: 'relative/path' } });
    fireEvent.click(screen.getByTestId('settings-folder-use'));
    expect((await screen.findByRole('alert')).textContent).toBe('The folder could not be used: invalid output directory: relative/path');
    expect(backEnd.state.folder).toBe('/home/u/Pictavo');
    expect(backEnd.outputFolder.changes.get()).toBe(0);

    fireEvent.change(field, { target: { value: '/srv/out' } });
    fireEvent.click(screen.getByTestId('settings-folder-use'));
    await waitFor(() => expect(screen.getByTestId('settings-folder-path').textContent).toBe('/srv/out'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(backEnd.outputFolder.changes.get()).toBe(1);
  });
});

describe('embedding generation details', () => {
  const embedSwitch = () => screen.getByRole('switch', { name: 'Embed generation details' });

  it('shows the stored choice and stores a change at once', async () => {
    const backEnd = fakeBackEnd({ embed: false });
    await showPanel(backEnd);
    await waitFor(() => expect(embedSwitch().getAttribute('aria-checked')).toBe('false'));
    expect(embedSwitch().getAttribute('aria-describedby')).toBeTruthy();
    expect(document.getElementById(embedSwitch().getAttribute('aria-describedby')!)!.textContent).toContain('prompt, seed and settings');
    fireEvent.click(embedSwitch());
    await waitFor(() => expect(embedSwitch().getAttribute('aria-checked')).toBe('true'));
    expect(backEnd.state.embed).toBe(true);
    // The switch takes no click while a change is being stored.
    await waitFor(() => expect((embedSwitch() as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(embedSwitch());
    await waitFor(() => expect(backEnd.state.embed).toBe(false));
    expect(embedSwitch().getAttribute('aria-checked')).toBe('false');
  });

  it('goes back and says why when the change cannot be stored', async () => {
    const backEnd = fakeBackEnd({ refuseEmbed: 'failed to save config file: disk full' });
    await showPanel(backEnd);
    await waitFor(() => expect(embedSwitch().getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(embedSwitch());
    expect((await screen.findByRole('alert')).textContent).toBe('The setting could not be saved: failed to save config file: disk full');
    expect(embedSwitch().getAttribute('aria-checked')).toBe('true');
    expect(backEnd.state.embed).toBe(true);
  });
});

describe('retries', () => {
  const retrySwitch = () => screen.getByRole('switch', { name: 'Wait and retry when the service is busy' });
  const attempts = () => screen.getByLabelText('Attempts per request') as HTMLInputElement;
  const longestWait = () => screen.getByLabelText('Longest wait (seconds)') as HTMLInputElement;
  const type = (field: HTMLInputElement, text: string) => {
    fireEvent.change(field, { target: { value: text } });
    fireEvent.blur(field);
  };

  it('shows the stored record, with the numbers off while retrying is off', async () => {
    const backEnd = fakeBackEnd({ retry: { enabled: false, max_attempts: 7, max_wait_seconds: 90 } });
    await showPanel(backEnd);
    await waitFor(() => expect(attempts().value).toBe('7'));
    expect(retrySwitch().getAttribute('aria-checked')).toBe('false');
    expect(document.getElementById(retrySwitch().getAttribute('aria-describedby')!)!.textContent).toBe(
      'Rate limits (429) and passing server errors are retried after a wait instead of failing the task.',
    );
    expect(longestWait().value).toBe('90');
    expect(attempts().disabled).toBe(true);
    expect(longestWait().disabled).toBe(true);
    expect(screen.getByRole('region', { name: 'Retries' })).toBeTruthy();
  });

  it('is turned on and its numbers stored with the whole record', async () => {
    const backEnd = fakeBackEnd();
    await showPanel(backEnd);
    await waitFor(() => expect(attempts().value).toBe('5'));
    fireEvent.click(retrySwitch());
    await waitFor(() => expect(backEnd.state.retry.enabled).toBe(true));
    expect(retrySwitch().getAttribute('aria-checked')).toBe('true');
    expect(attempts().disabled).toBe(false);

    type(attempts(), ' 12 ');
    await waitFor(() => expect(backEnd.state.retry.max_attempts).toBe(12));
    fireEvent.change(longestWait(), { target: { value: '3600' } });
    fireEvent.keyDown(longestWait(), { key: 'Enter' });
    await waitFor(() => expect(backEnd.state.retry.max_wait_seconds).toBe(3600));
    expect(backEnd.stored).toEqual([
      { enabled: true, max_attempts: 5, max_wait_seconds: 300 },
      { enabled: true, max_attempts: 12, max_wait_seconds: 300 },
      { enabled: true, max_attempts: 12, max_wait_seconds: 3600 },
    ]);
    expect(attempts().value).toBe('12');

    fireEvent.click(retrySwitch());
    await waitFor(() => expect(backEnd.state.retry).toEqual({ enabled: false, max_attempts: 12, max_wait_seconds: 3600 }));
    expect(attempts().disabled).toBe(true);
  });

  it.each([
    ['too few attempts', attempts, '0', 'Enter a whole number from 1 to 20; this one was not saved.'],
    ['too many attempts', attempts, '21', 'Enter a whole number from 1 to 20; this one was not saved.'],
    ['a fraction', attempts, '2.5', 'Enter a whole number from 1 to 20; this one was not saved.'],
    ['a wait too long', longestWait, '3601', 'Enter a whole number from 1 to 3600; this one was not saved.'],
    ['a negative wait', longestWait, '-1', 'Enter a whole number from 1 to 3600; this one was not saved.'],
    ['no wait at all', longestWait, '', 'Enter a whole number from 1 to 3600; this one was not saved.'],
  ])('does not store %s and says why', async (_what, field, text, why) => {
    const backEnd = fakeBackEnd({ retry: { enabled: true, max_attempts: 5, max_wait_seconds: 300 } });
    await showPanel(backEnd);
    await waitFor(() => expect(field().disabled).toBe(false));
    type(field(), text);
    const problem = await screen.findByRole('alert');
    expect(problem.textContent).toBe(why);
    expect(field().getAttribute('aria-invalid')).toBe('true');
    expect(field().getAttribute('aria-describedby')).toBe(problem.id);
    expect(field().value).toBe(text);
    expect(backEnd.stored).toEqual([]);
    expect(backEnd.state.retry).toEqual({ enabled: true, max_attempts: 5, max_wait_seconds: 300 });

    // A valid number then clears the complaint and is stored.
    type(field(), '3');
    await waitFor(() => expect(backEnd.stored).toHaveLength(1));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(field().getAttribute('aria-invalid')).toBeNull();
  });

  it('goes back and says why when the change cannot be stored', async () => {
    const backEnd = fakeBackEnd({ refuseRetry: 'failed to write config file: disk full' });
    await showPanel(backEnd);
    await waitFor(() => expect((retrySwitch() as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(retrySwitch());
    expect((await screen.findByRole('alert')).textContent).toBe('The setting could not be saved: failed to write config file: disk full');
    expect(retrySwitch().getAttribute('aria-checked')).toBe('false');
    expect(attempts().disabled).toBe(true);
    expect(backEnd.state.retry).toEqual(RETRY_DEFAULTS);
  });
});

describe('the panel', () => {
  it('is a labelled dialog that closes with Escape', async () => {
    await showPanel(fakeBackEnd());
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByTestId('settings-panel')).toBeNull());
    expect(settingsPanel.get()).toBe(false);
  });

  it('reads whether a key is stored as soon as it is mounted, before it is opened', async () => {
    const backEnd = fakeBackEnd({ key: STORED });
    render(
      <SettingsPanel
        serviceKey={backEnd.serviceKey}
        outputFolder={backEnd.outputFolder}
        embedDetails={backEnd.embedDetails}
        retrySettings={backEnd.retrySettings}
      />,
    );
    await waitFor(() => expect(backEnd.serviceKey.presence.get()).toBe('stored'));
    expect(screen.queryByTestId('settings-panel')).toBeNull();
  });
});
