import * as Dialog from '@radix-ui/react-dialog';
import { EyeIcon, EyeOffIcon, FileTextIcon, FolderOpenIcon, KeyRoundIcon, RefreshCwIcon, XIcon } from 'lucide-react';
import { useEffect, useId, useState, type FormEvent, type KeyboardEvent } from 'react';
import { Button, Input, Label, ToggleRow } from '@/components/ui';
import { useLanguage, type LanguageMode } from '@/lib/i18n';
import { errorText } from '@/lib/jobs/errorText';
import { useStore } from '@/lib/store';
import { useTheme, type ThemeMode } from '@/lib/theme';
import { toast } from '@/lib/toast';
import { outputFolder as defaultFolder, serviceKey as defaultKey, settingsPanel, type OutputFolder, type ServiceKey } from '@/lib/settingsPanel';
import { cn } from '@/lib/utils';
import { embedDetails as defaultEmbedDetails, type EmbedDetails } from './embedDetails';
import { readRetryNumber, RETRY_LIMITS, retrySettings as defaultRetrySettings, type RetryNumber, type RetrySettings, type RetryValues } from './retrySettings';

export interface SettingsPanelProps {
  /** For tests: the key and folder over a bridge of their own; the page's by default. */
  serviceKey?: ServiceKey;
  outputFolder?: OutputFolder;
  embedDetails?: EmbedDetails;
  retrySettings?: RetrySettings;
}

/**
 * The settings dialog: service key, output folder, whether results carry their generation details,
 * whether refused requests are retried, theme and language. Opened by `openSettings()`.
 */
export function SettingsPanel({
  serviceKey = defaultKey,
  outputFolder = defaultFolder,
  embedDetails = defaultEmbedDetails,
  retrySettings = defaultRetrySettings,
}: SettingsPanelProps) {
  const open = useStore(settingsPanel);
  const { t } = useLanguage();

  // The key's presence steers the generate buttons from the start, before anyone opens the panel.
  useEffect(() => {
    void serviceKey.refresh();
  }, [serviceKey]);
  useEffect(() => {
    if (!open) return;
    void serviceKey.refresh();
    void outputFolder.read();
    void embedDetails.read();
    void retrySettings.read();
  }, [open, serviceKey, outputFolder, embedDetails, retrySettings]);

  return (
    <Dialog.Root open={open} onOpenChange={(next) => settingsPanel.set(next)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          data-testid="settings-panel"
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[min(30rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-5 overflow-y-auto rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg outline-none"
        >
          <div className="flex items-start justify-between gap-4">
            <div className="flex flex-col gap-1">
              <Dialog.Title className="text-base font-semibold">{t('settings.title')}</Dialog.Title>
              <Dialog.Description className="text-sm text-muted-foreground">{t('settings.description')}</Dialog.Description>
            </div>
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon-sm" aria-label={t('settings.close')} data-testid="settings-close">
                <XIcon />
              </Button>
            </Dialog.Close>
          </div>
          <KeySection serviceKey={serviceKey} />
          <FolderSection outputFolder={outputFolder} />
          <DetailsSection embedDetails={embedDetails} />
          <RetriesSection retrySettings={retrySettings} />
          <AppearanceSection />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function KeySection({ serviceKey }: { serviceKey: ServiceKey }) {
  const { t, effectiveLanguage } = useLanguage();
  const presence = useStore(serviceKey.presence);
  const [draft, setDraft] = useState('');
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const fieldId = useId();
  const statusId = useId();
  const stored = presence === 'stored';

  const run = async (work: () => Promise<void>, done: string) => {
    setBusy(true);
    setFailure('');
    try {
      await work();
      setDraft('');
      toast.success(done);
    } catch (error) {
      setFailure(t('settings.keySaveFailed', { error: errorText(error, effectiveLanguage) }));
    } finally {
      setBusy(false);
    }
  };
  const save = (event: FormEvent) => {
    event.preventDefault();
    if (!draft.trim() || busy) return;
    void run(() => serviceKey.save(draft), t('settings.keySaved'));
  };

  return (
    <form className="flex flex-col gap-2" onSubmit={save} data-testid="settings-key">
      <Label htmlFor={fieldId}>
        <KeyRoundIcon className="size-4" />
        {t('settings.keyLabel')}
      </Label>
      <p id={statusId} className="text-xs text-muted-foreground" data-testid="settings-key-status" data-presence={presence}>
        {stored ? t('settings.keyStored') : presence === 'missing' ? t('settings.keyMissing') : ''}
      </p>
      <div className="flex gap-2">
        <div className="relative min-w-0 flex-1">
          <Input
            id={fieldId}
            type={shown ? 'text' : 'password'}
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
            placeholder={stored ? t('settings.keyReplacePlaceholder') : t('settings.keyPlaceholder')}
            autoComplete="off"
            spellCheck={false}
            aria-describedby={statusId}
            aria-invalid={failure ? true : undefined}
            className="pr-9"
            data-testid="settings-key-input"
          />
          <Button
            variant="ghost"
            size="icon-sm"
            className="absolute top-1 right-1"
            aria-label={shown ? t('settings.hideKey') : t('settings.showKey')}
            aria-pressed={shown}
            onClick={() => setShown(!shown)}
            data-testid="settings-key-visibility"
          >
            {shown ? <EyeOffIcon /> : <EyeIcon />}
          </Button>
        </div>
        <Button type="submit" disabled={busy || !draft.trim()} data-testid="settings-key-save">
          {t('settings.saveKey')}
        </Button>
      </div>
      {stored && (
        <Button
          variant="outline"
          size="sm"
          className="self-start"
          disabled={busy}
          onClick={() => void run(() => serviceKey.clear(), t('settings.keyCleared'))}
          data-testid="settings-key-clear"
        >
          {t('settings.clearKey')}
        </Button>
      )}
      {failure && (
        <p role="alert" className="text-xs text-destructive" data-testid="settings-key-error">
          {failure}
        </p>
      )}
    </form>
  );
}

function FolderSection({ outputFolder }: { outputFolder: OutputFolder }) {
  const { t, effectiveLanguage } = useLanguage();
  const path = useStore(outputFolder.path);
  // Set once the desktop picker turned out to be missing (a plain browser): the path is typed.
  const [typing, setTyping] = useState(false);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const fieldId = useId();
  const labelId = useId();

  const attempt = async (work: () => Promise<void>) => {
    setBusy(true);
    setFailure('');
    try {
      await work();
    } catch (error) {
      setFailure(t('settings.folderFailed', { error: errorText(error, effectiveLanguage) }));
    } finally {
      setBusy(false);
    }
  };
  const pick = () =>
    attempt(async () => {
      const change = await outputFolder.pick();
      if (change === 'type-it') {
        setDraft(outputFolder.path.get());
        setTyping(true);
      } else if (change === 'changed') {
        toast.success(t('toasts.outputDirectoryUpdated'));
      }
    });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!draft.trim() || busy) return;
    void attempt(async () => {
      await outputFolder.set(draft);
      toast.success(t('toasts.outputDirectoryUpdated'));
    });
  };

  return (
    <section className="flex flex-col gap-2" aria-labelledby={labelId} data-testid="settings-folder">
      <h3 id={labelId} className="flex items-center gap-2 text-sm font-medium">
        <FolderOpenIcon className="size-4" />
        {t('settings.outputFolder')}
      </h3>
      <div className="flex items-center gap-2">
        <code className="min-w-0 flex-1 truncate rounded-md bg-muted px-2 py-1.5 text-xs" title={path} data-testid="settings-folder-path">
          {path}
        </code>
        {!typing && (
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void pick()} data-testid="settings-folder-change">
            {t('settings.changeFolder')}
          </Button>
        )}
      </div>
      {typing && (
        <form className="flex flex-col gap-1.5" onSubmit={submit}>
          <Label htmlFor={fieldId} className="text-xs font-normal text-muted-foreground">
            {t('settings.folderTypeHint')}
          </Label>
          <div className="flex gap-2">
            <Input
              id={fieldId}
              value={draft}
              onChange={(event) => setDraft(event.target.value)}
              placeholder={t('settings.folderPath')}
              aria-invalid={failure ? true : undefined}
              spellCheck={false}
              data-testid="settings-folder-input"
            />
            <Button type="submit" disabled={busy || !draft.trim()} data-testid="settings-folder-use">
              {t('settings.useFolder')}
            </Button>
          </div>
        </form>
      )}
      {failure && (
        <p role="alert" className="text-xs text-destructive" data-testid="settings-folder-error">
          {failure}
        </p>
      )}
    </section>
  );
}

function DetailsSection({ embedDetails }: { embedDetails: EmbedDetails }) {
  const { t, effectiveLanguage } = useLanguage();
  const enabled = useStore(embedDetails.enabled);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const labelId = useId();
  const hintId = useId();
  const on = enabled ?? true;

  const toggle = async () => {
    if (busy || enabled === null) return;
    setBusy(true);
    setFailure('');
    try {
      await embedDetails.set(!on);
    } catch (error) {
      setFailure(t('settings.details.failed', { error: errorText(error, effectiveLanguage) }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="flex flex-col gap-1.5" data-testid="settings-details">
      <div className="flex items-center justify-between gap-4">
        <span id={labelId} className="flex items-center gap-2 text-sm font-medium">
          <FileTextIcon className="size-4" />
          {t('settings.details.label')}
        </span>
        <Switch
          on={on}
          labelledBy={labelId}
          describedBy={hintId}
          disabled={busy || enabled === null}
          onToggle={() => void toggle()}
          testId="settings-details-switch"
        />
      </div>
      <p id={hintId} className="text-xs text-muted-foreground">
        {t('settings.details.description')}
      </p>
      {failure && (
        <p role="alert" className="text-xs text-destructive" data-testid="settings-details-error">
          {failure}
        </p>
      )}
    </section>
  );
}

function RetriesSection({ retrySettings }: { retrySettings: RetrySettings }) {
  const { t, effectiveLanguage } = useLanguage();
  const values = useStore(retrySettings.values);
  const [failure, setFailure] = useState('');
  const titleId = useId();
  const labelId = useId();
  const hintId = useId();
  const on = values?.enabled ?? false;

  // Changes are not held back while one is being stored: the state module sends them in order.
  const store = async (change: Partial<RetryValues>) => {
    setFailure('');
    try {
      await retrySettings.update(change);
    } catch (error) {
      setFailure(t('settings.retries.failed', { error: errorText(error, effectiveLanguage) }));
    }
  };

  return (
    <section className="flex flex-col gap-2" aria-labelledby={titleId} data-testid="settings-retries">
      <h3 id={titleId} className="flex items-center gap-2 text-sm font-medium">
        <RefreshCwIcon className="size-4" />
        {t('settings.retries.title')}
      </h3>
      <div className="flex items-center justify-between gap-4">
        <span id={labelId} className="text-sm">
          {t('settings.retries.label')}
        </span>
        <Switch
          on={on}
          labelledBy={labelId}
          describedBy={hintId}
          disabled={values === null}
          onToggle={() => void store({ enabled: !on })}
          testId="settings-retries-switch"
        />
      </div>
      <p id={hintId} className="text-xs text-muted-foreground">
        {t('settings.retries.description')}
      </p>
      <div className="grid grid-cols-2 gap-3">
        {(['max_attempts', 'max_wait_seconds'] as const).map((field) => (
          <RetryNumberField
            key={field}
            field={field}
            label={t(field === 'max_attempts' ? 'settings.retries.attempts' : 'settings.retries.wait')}
            value={values?.[field]}
            disabled={!on}
            onStore={(value) => void store({ [field]: value })}
          />
        ))}
      </div>
      {failure && (
        <p role="alert" className="text-xs text-destructive" data-testid="settings-retries-error">
          {failure}
        </p>
      )}
    </section>
  );
}

/**
 * A whole number within the field's range, stored when the field is left or Enter is pressed. A
 * text that is not such a number stays in the field, is not stored, and the field says why.
 */
function RetryNumberField({
  field,
  label,
  value,
  disabled,
  onStore,
}: {
  field: RetryNumber;
  label: string;
  value: number | undefined;
  disabled: boolean;
  onStore: (value: number) => void;
}) {
  const { t } = useLanguage();
  const fieldId = useId();
  const problemId = useId();
  const shown = value === undefined ? '' : String(value);
  const [draft, setDraft] = useState(shown);
  const [invalid, setInvalid] = useState(false);
  // A stored value, one put back after a refusal, or the switch turned off replaces what was typed.
  useEffect(() => {
    setDraft(shown);
    setInvalid(false);
  }, [shown, disabled]);

  const commit = () => {
    if (value === undefined || disabled) return;
    const typed = readRetryNumber(field, draft);
    if (typed === null) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    setDraft(String(typed));
    if (typed !== value) onStore(typed);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    commit();
  };

  return (
    <div className="flex flex-col gap-1.5">
      <Label htmlFor={fieldId}>{label}</Label>
      <Input
        id={fieldId}
        inputMode="numeric"
        autoComplete="off"
        value={draft}
        disabled={disabled || value === undefined}
        onChange={(event) => setDraft(event.target.value)}
        onBlur={commit}
        onKeyDown={onKeyDown}
        aria-invalid={invalid ? true : undefined}
        aria-describedby={invalid ? problemId : undefined}
        data-testid={`settings-retries-${field}`}
      />
      {invalid && (
        <p id={problemId} role="alert" className="text-xs text-destructive" data-testid={`settings-retries-${field}-problem`}>
          {t('settings.retries.outOfRange', RETRY_LIMITS[field])}
        </p>
      )}
    </div>
  );
}

function Switch({
  on,
  labelledBy,
  describedBy,
  disabled,
  onToggle,
  testId,
}: {
  on: boolean;
  labelledBy: string;
  describedBy: string;
  disabled: boolean;
  onToggle: () => void;
  testId: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={onToggle}
      data-testid={testId}
      className={cn(
        'relative inline-flex h-5 w-9 flex-none items-center rounded-full border-2 border-transparent transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50',
        on ? 'bg-primary' : 'bg-input',
      )}
    >
      <span className={cn('block size-4 rounded-full bg-background shadow-sm transition-transform', on ? 'translate-x-4' : 'translate-x-0')} />
    </button>
  );
}

const THEMES: Array<{ value: ThemeMode; key: string }> = [
  { value: 'light', key: 'ui.themeLight' },
  { value: 'dark', key: 'ui.themeDark' },
  { value: 'auto', key: 'ui.themeAuto' },
];

function AppearanceSection() {
  const { themeMode, setTheme } = useTheme();
  const { languageMode, setLanguage, t } = useLanguage();
  // Each language is named in its own words, so either can be found whatever is shown now.
  const languages: Array<{ value: LanguageMode; label: string }> = [
    { value: 'en', label: 'English' },
    { value: 'ru', label: 'Русский' },
    { value: 'auto', label: t('settings.languageAuto') },
  ];
  return (
    <div className="grid grid-cols-[auto_1fr] items-center gap-x-4 gap-y-3">
      <span aria-hidden className="text-sm font-medium">
        {t('settings.theme')}
      </span>
      <div data-testid="settings-theme">
        <ToggleRow aria-label={t('settings.theme')} value={themeMode} options={THEMES.map(({ value, key }) => ({ value, label: t(key) }))} onValueChange={(mode) => void setTheme(mode)} />
      </div>
      <span aria-hidden className="text-sm font-medium">
        {t('settings.language')}
      </span>
      <div data-testid="settings-language">
        <ToggleRow aria-label={t('settings.language')} value={languageMode} options={languages} onValueChange={(mode) => void setLanguage(mode)} />
      </div>
    </div>
  );
}
