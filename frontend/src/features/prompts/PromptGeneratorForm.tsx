import { ChevronRightIcon, FileTextIcon, ListIcon, RotateCcwIcon, SparklesIcon, TextIcon } from 'lucide-react';
import { useEffect, useId, useMemo, useState } from 'react';
import {
  Badge,
  Button,
  CheckboxRow,
  Collapsible,
  CollapsibleContent,
  CollapsibleTrigger,
  Input,
  Label,
  NumberField,
  Textarea,
  ToggleRow,
} from '@/components/ui';
import { useMainScreen } from '@/app/mainScreen';
import { loadPromptsFromExternal } from '@/features/images';
import { JobProgress } from '@/features/media/JobProgress';
import { useT } from '@/lib/i18n';
import { useStore } from '@/lib/store';
import { cn } from '@/lib/utils';
import { canGenerate, canRetry, currentConfig, promptFactory, providerName, type ImageFormTab, type PromptFactory } from './factoryState';
import { ProviderLogo } from './ProviderLogo';
import { ResultsList } from './ResultsList';
import { CHAR_LIMIT_MAX, CHAR_LIMIT_MIN, type SplitMethod } from './split';
import { failedRowEntries } from './rows';

const PROXY_PLACEHOLDER = 'http://user:password@host:port';

function Field({ label, htmlFor, note, children }: { label: string; htmlFor?: string; note?: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <Label htmlFor={htmlFor} className="text-xs text-muted-foreground">
        {label}
      </Label>
      {children}
      {note && <p className="text-xs leading-snug text-muted-foreground">{note}</p>}
    </div>
  );
}

/** The prompt factory: a story cut into pieces, each turned into an image prompt by a chat model. */
export function PromptGeneratorForm({ state = promptFactory }: { state?: PromptFactory }) {
  const t = useT();
  const screen = useMainScreen();
  const s = useStore(state.store);
  // Built again only when the rows change, not on every progress event of the job.
  const failed = useMemo(() => failedRowEntries(s.rows), [s.rows]);
  const [templateOpen, setTemplateOpen] = useState(false);
  const ids = { story: useId(), key: useId(), model: useId(), concurrency: useId(), proxy: useId(), template: useId() };

  useEffect(() => state.mount(), [state]);

  const config = currentConfig(s);
  const provider = s.providers[s.selectedProvider];
  const send = (tab: ImageFormTab) => state.send(tab, { switchTab: screen.switchTab, load: loadPromptsFromExternal });
  const methods: Array<{ value: SplitMethod; label: string; icon: React.ReactNode }> = [
    { value: 'lines', label: t('promptFactory.lines'), icon: <ListIcon /> },
    { value: 'sentences', label: t('promptFactory.sentences'), icon: <TextIcon /> },
  ];
  const providers = Object.entries(s.providers).map(([id, info]) => ({
    value: id,
    label: info.name || id,
    icon: <ProviderLogo provider={id} />,
  }));

  return (
    <div className="flex min-h-full flex-col" data-testid="prompt-factory-form">
      <div className="flex flex-col gap-4 pb-4">
        <section className="flex flex-col gap-3 rounded-lg border bg-card p-3" data-testid="split-method">
          <div className="flex flex-col gap-1">
            <h3 className="text-sm font-medium">{t('promptFactory.taskGenerationMethod')}</h3>
            <p className="text-xs leading-snug text-muted-foreground">{t('promptFactory.taskGenerationMethodDescription')}</p>
          </div>
          <ToggleRow
            aria-label={t('promptFactory.taskGenerationMethod')}
            value={s.split.method}
            options={methods}
            onValueChange={(method) => state.setSplitMethod(method)}
          />
          {s.split.method === 'sentences' && (
            <div className="flex flex-col gap-2">
              <div>
                <CheckboxRow
                  className="h-7"
                  label={t('promptFactory.groupSentencesByLength')}
                  checked={s.split.groupSentences}
                  onCheckedChange={(group) => state.setGroupSentences(group)}
                />
                <p className="pl-6 text-xs leading-snug text-muted-foreground" data-testid="grouping-note">
                  {s.split.groupSentences ? t('promptFactory.groupSentencesDescription') : t('promptFactory.onePromptPerSentenceDescription')}
                </p>
              </div>
              {s.split.groupSentences && (
                <Field label={t('promptFactory.characterLimitPerPrompt')}>
                  <NumberField
                    aria-label={t('promptFactory.characterLimitPerPrompt')}
                    value={s.split.charLimit}
                    min={CHAR_LIMIT_MIN}
                    max={CHAR_LIMIT_MAX}
                    step={100}
                    onChange={(limit) => state.setCharLimit(limit)}
                  />
                </Field>
              )}
            </div>
          )}
        </section>

        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between gap-2">
            <Label htmlFor={ids.story}>{t('promptFactory.storyTextRequired')}</Label>
            <Button variant="outline" size="sm" className="h-7 gap-1.5 px-2 text-xs" onClick={() => void state.loadFile()} data-testid="load-story-file">
              <FileTextIcon className="size-3.5" />
              {t('promptFactory.loadFile')}
            </Button>
          </div>
          <Textarea
            id={ids.story}
            rows={7}
            className="max-h-96 min-h-32"
            value={s.story}
            placeholder={t('promptFactory.storyTextPlaceholder')}
            onChange={(event) => state.setStory(event.target.value)}
            data-testid="story-text"
          />
        </div>

        {s.currentJob?.type === 'prompt_generation' && (
          <JobProgress
            job={s.currentJob}
            busy={s.processing}
            canRetry={canRetry(s)}
            failed={failed}
            onCancel={() => void state.cancel()}
            onRetry={() => void state.retry()}
          />
        )}

        <ResultsList
          rows={s.rows}
          job={s.currentJob}
          processing={s.processing}
          onCopyAll={() => state.copyAll()}
          onCopyRow={(row) => state.copyRow(row)}
          onSendToGeneration={() => send('google_generator')}
          onSendToTransform={() => send('google_transform')}
          onClear={() => state.clearResults()}
        />

        <div className="flex flex-col gap-3">
          <div className="flex items-center gap-3">
            <h3 className="text-sm font-medium whitespace-nowrap">{t('promptFactory.llmProvider')}</h3>
            <div className="h-px flex-1 bg-border" />
          </div>
          {providers.length > 0 && (
            <ToggleRow
              aria-label={t('promptFactory.llmProvider')}
              value={s.selectedProvider}
              options={providers}
              onValueChange={(id) => void state.selectProvider(id)}
            />
          )}
          <Field
            label={t('promptFactory.apiKeyRequired')}
            htmlFor={ids.key}
            note={t('promptFactory.apiKeyDescription', { provider: providerName(s, s.selectedProvider) })}
          >
            <Input
              id={ids.key}
              type="password"
              autoComplete="off"
              spellCheck={false}
              value={config.apiKey}
              placeholder={t('promptFactory.apiKeyPlaceholder')}
              onChange={(event) => void state.setApiKey(event.target.value)}
              data-testid="api-key"
            />
          </Field>
          <Field label={t('promptFactory.model')} htmlFor={ids.model}>
            <Input
              id={ids.model}
              spellCheck={false}
              value={config.model}
              placeholder={provider?.models?.[0] ?? t('promptFactory.enterModelName')}
              onChange={(event) => void state.setModel(event.target.value)}
              data-testid="model"
            />
          </Field>
          <div className="flex items-center justify-between gap-3">
            <Label htmlFor={ids.concurrency} className="text-xs text-muted-foreground">
              {t('promptFactory.maxConcurrentRequests')}
            </Label>
            <NumberField
              id={ids.concurrency}
              className="w-32"
              aria-label={t('promptFactory.maxConcurrentRequests')}
              value={s.concurrentReqs}
              min={1}
              onChange={(value) => void state.setConcurrency(value)}
            />
          </div>
          <Field label={t('promptFactory.proxy')} htmlFor={ids.proxy}>
            <Input
              id={ids.proxy}
              spellCheck={false}
              value={s.proxyUrl}
              placeholder={PROXY_PLACEHOLDER}
              onChange={(event) => void state.setProxy(event.target.value)}
              data-testid="proxy"
            />
          </Field>
        </div>

        <Collapsible open={templateOpen} onOpenChange={setTemplateOpen} className="rounded-lg border bg-card" data-testid="base-prompt">
          <div className="flex items-center gap-2 py-1.5 pr-1.5 pl-3">
            <CollapsibleTrigger className="flex flex-1 items-center gap-1.5 rounded-sm text-left text-sm font-medium outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50" data-testid="base-prompt-toggle">
              <ChevronRightIcon className={cn('size-4 text-muted-foreground transition-transform', templateOpen && 'rotate-90')} />
              {t('promptFactory.basePromptTemplate')}
            </CollapsibleTrigger>
            <Button variant="ghost" size="sm" className="h-7 gap-1.5 px-2 text-xs text-muted-foreground hover:text-foreground" onClick={() => void state.resetBasePrompt()} data-testid="base-prompt-reset">
              <RotateCcwIcon className="size-3.5" />
              {t('promptFactory.reset')}
            </Button>
          </div>
          <CollapsibleContent className="flex flex-col gap-1.5 border-t px-3 pt-2 pb-3">
            <Textarea
              id={ids.template}
              rows={8}
              className="font-mono text-xs leading-relaxed"
              value={s.basePrompt}
              aria-label={t('promptFactory.basePromptTemplate')}
              placeholder={t('promptFactory.basePromptPlaceholder')}
              onChange={(event) => void state.setBasePrompt(event.target.value)}
              data-testid="base-prompt-text"
            />
            <p className="text-xs text-muted-foreground">{t('promptFactory.basePromptDescription')}</p>
          </CollapsibleContent>
        </Collapsible>
      </div>

      {/* Stays in view at the bottom of the scrolling panel. */}
      <div className="sticky bottom-0 z-10 -mx-4 mt-auto -mb-4 border-t bg-background/90 px-4 py-3 backdrop-blur-sm">
        <Button className="w-full" disabled={!canGenerate(s)} onClick={() => void state.generate()} data-testid="generate-prompts">
          <SparklesIcon />
          {t('promptFactory.generatePrompts')}
          {s.preview.length > 0 && (
            <Badge variant="secondary" className="ml-1 h-5 min-w-5 rounded-full px-1.5 tabular-nums" data-testid="piece-count">
              {s.preview.length}
            </Badge>
          )}
        </Button>
      </div>
    </div>
  );
}
