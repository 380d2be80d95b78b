import { ChevronLeftIcon, ChevronRightIcon, ClipboardPasteIcon, FileTextIcon, PlusIcon, Trash2Icon, XIcon } from 'lucide-react';
import { useEffect, useId, useImperativeHandle, useRef, useState, type KeyboardEvent, type Ref } from 'react';
import { Button, Label, NumberField, Textarea, Tooltip } from '@/components/ui';
import { useT } from '@/lib/i18n';
import { useStore } from '@/lib/store';
import { cn } from '@/lib/utils';
import { PromptListController } from './promptController';
import type { PromptsData } from './promptList';

/** What a form may ask of its editor through a ref. */
export interface PromptHandlerHandle {
  getCurrentPromptsData(): PromptsData;
  loadPromptsProgrammatically(prompts: readonly string[]): void;
}

export interface PromptHandlerProps {
  /** The list's state; a form that keeps its prompts across tab switches passes its own. */
  controller?: PromptListController;
  label: string;
  placeholder?: string;
  required?: boolean;
  rows?: number;
  disabled?: boolean;
  /** Told (hasLoadedPrompts, promptCount) whenever the list length changes. */
  onListChange?: (hasLoadedPrompts: boolean, promptCount: number) => void;
  ref?: Ref<PromptHandlerHandle>;
  className?: string;
}

const ICON_BUTTON = 'size-7 text-muted-foreground hover:text-foreground';

/** The prompt box with its list: load from a file or the clipboard, page through, add, remove. */
export function PromptHandler({ controller: given, label, placeholder, required, rows = 3, disabled, onListChange, ref, className }: PromptHandlerProps) {
  const t = useT();
  const [own] = useState(() => given ?? new PromptListController());
  const controller = given ?? own;
  const { prompts, index, text } = useStore(controller.store);
  const count = prompts.length;
  const boxId = useId();
  const strip = useRef<HTMLDivElement>(null);

  useImperativeHandle(
    ref,
    () => ({
      getCurrentPromptsData: () => controller.getCurrentPromptsData(),
      loadPromptsProgrammatically: (list) => controller.loadPromptsProgrammatically(list),
    }),
    [controller],
  );

  useEffect(() => {
    onListChange?.(count > 0, count);
  }, [count, onListChange]);

  // React's wheel listeners are passive, so the page would scroll; this one may stop it.
  useEffect(() => {
    const element = strip.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      if (event.deltaY > 0) controller.next();
      else if (event.deltaY < 0) controller.previous();
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [controller, count > 0]);

  const onStripKey = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys typed into the number field belong to it.
    if (event.target !== event.currentTarget) return;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') controller.previous();
    else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') controller.next();
    else return;
    event.preventDefault();
  };

  return (
    <div className={cn('flex flex-col gap-2', className)} data-testid="prompt-handler">
      <div className="flex items-center gap-1">
        <Label htmlFor={boxId} className="mr-auto">
          {label}
          {required && !label.includes('*') && <span className="text-destructive"> *</span>}
        </Label>
        <Tooltip content={t('prompts.loadPromptsFromFile')}>
          <Button variant="ghost" size="icon-sm" className={ICON_BUTTON} aria-label={t('prompts.loadPromptsFromFile')} disabled={disabled} onClick={() => void controller.loadFromFile()} data-testid="load-prompts-file">
            <FileTextIcon />
          </Button>
        </Tooltip>
        <Tooltip content={t('prompts.loadPromptsFromBuffer')}>
          <Button variant="ghost" size="icon-sm" className={ICON_BUTTON} aria-label={t('prompts.loadPromptsFromBuffer')} disabled={disabled} onClick={() => void controller.loadFromClipboard()} data-testid="load-prompts-clipboard">
            <ClipboardPasteIcon />
          </Button>
        </Tooltip>
        <Tooltip content={t('prompts.addEmptyPrompt')}>
          <Button variant="ghost" size="icon-sm" className={ICON_BUTTON} aria-label={t('prompts.addEmptyPrompt')} disabled={disabled} onClick={() => controller.addEmpty()} data-testid="add-empty-prompt">
            <PlusIcon />
          </Button>
        </Tooltip>
      </div>

      {count > 0 && (
        <div className="flex items-center gap-1">
          <Tooltip content={t('prompts.navigationHint')}>
            <div
              ref={strip}
              tabIndex={0}
              role="group"
              aria-label={t('prompts.navigationHint')}
              onKeyDown={onStripKey}
              className="flex items-center gap-1 rounded-md border bg-muted/40 px-1 py-0.5 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
              data-testid="prompt-navigator"
            >
              <Button variant="ghost" size="icon-sm" aria-label={t('prompts.previousPrompt')} onClick={() => controller.previous()} data-testid="prompt-previous">
                <ChevronLeftIcon />
              </Button>
              <NumberField
                value={index + 1}
                min={1}
                max={count}
                onChange={(position) => controller.goToPosition(position)}
                className="h-7 w-24"
                aria-label={t('prompts.promptNumber')}
              />
              <span className="px-1 text-xs whitespace-nowrap text-muted-foreground" data-testid="prompt-count">
                {t('prompts.of')} {count}
              </span>
              <Button variant="ghost" size="icon-sm" aria-label={t('prompts.nextPrompt')} onClick={() => controller.next()} data-testid="prompt-next">
                <ChevronRightIcon />
              </Button>
            </div>
          </Tooltip>
          <div className="ml-auto flex items-center gap-1">
            {count > 1 && (
              <Tooltip content={t('prompts.removeCurrentPrompt')}>
                <Button variant="ghost" size="icon-sm" className={ICON_BUTTON} aria-label={t('prompts.removeCurrentPrompt')} onClick={() => controller.removeCurrent()} data-testid="remove-current-prompt">
                  <XIcon />
                </Button>
              </Tooltip>
            )}
            <Tooltip content={t('prompts.clearLoadedPrompts')}>
              <Button variant="ghost" size="icon-sm" className={cn(ICON_BUTTON, 'hover:text-destructive')} aria-label={t('prompts.clearLoadedPrompts')} onClick={() => controller.clear()} data-testid="clear-prompts">
                <Trash2Icon />
              </Button>
            </Tooltip>
          </div>
        </div>
      )}

      <Textarea
        id={boxId}
        rows={rows}
        value={text}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(event) => controller.edit(event.target.value)}
        data-testid="prompt-text"
      />
    </div>
  );
}
