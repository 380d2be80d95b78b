import { InfoIcon, PlusIcon, Trash2Icon, VideoIcon } from 'lucide-react';
import { useId } from 'react';
import { ConcurrentField, CountField, FormJobPanel, GenerateButton, ImageDropBox, SeedField, SettingsGrid } from '@/components/forms';
import { Button, Label, ScrollArea, Textarea, Tooltip } from '@/components/ui';
import { useT } from '@/lib/i18n';
import { DropZone } from '@/lib/jobs/dropZone';
import { useFollowerBusy } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { cn } from '@/lib/utils';
import { batchVideo as defaultState, type BatchVideoState } from './batchState';
import { DASHED_BOX, DRAGGING, ImageSquare } from './previews';
import { MAX_CONCURRENT, MAX_VIDEOS_PER_IMAGE } from './settings';
import { batchRequestCount } from './tasks';

const MAX_DROPPED = 100;

/** Many still images animated with one shared prompt, one or more videos each. */
export function BatchVideoAnimationForm({ state = defaultState }: { state?: BatchVideoState }) {
  const t = useT();
  const busy = useFollowerBusy(state.follower);
  const settings = useStore(state.settings);
  const { images, previews, uploading } = useStore(state.images);
  const prompt = useStore(state.prompt);
  const promptId = useId();
  const count = batchRequestCount(images.length, settings.batchSize);
  const ready = !busy && images.length > 0 && Boolean(prompt.trim());
  const drop = (dataUri: string) => state.dropImage(dataUri);

  return (
    <div className="flex flex-col gap-4" data-testid="batch-video-form">
      <FormJobPanel follower={state.follower} actions={state} />
      <div className="flex gap-2 rounded-md border bg-muted/40 p-3 text-sm text-muted-foreground" data-testid="batch-note">
        <InfoIcon className="mt-0.5 size-4 shrink-0" aria-hidden />
        <p>{t('batchVideo.description')}</p>
      </div>

      <div className="flex flex-col gap-2">
        <div className="flex items-center gap-1">
          <Label className="mr-auto" data-testid="batch-images-label">
            {t('batchVideo.imagesRequired')}
            {uploading && <span className="font-normal text-muted-foreground">{` (${t('common.uploading')}...) `}</span>}
          </Label>
          <Tooltip content={t('batchVideo.clickToAddImages')}>
            <Button variant="ghost" size="icon-sm" className="size-7 text-muted-foreground hover:text-foreground" aria-label={t('batchVideo.addImages')} onClick={() => void state.pickImages()} data-testid="batch-add">
              <PlusIcon />
            </Button>
          </Tooltip>
          {images.length > 0 && (
            <Tooltip content={t('common.clear')}>
              <Button variant="ghost" size="icon-sm" className="size-7 text-destructive hover:bg-destructive/10 hover:text-destructive" aria-label={t('common.clear')} onClick={() => state.clearImages()} data-testid="batch-clear">
                <Trash2Icon />
              </Button>
            </Tooltip>
          )}
        </div>
        {images.length > 0 ? (
          <DropZone
            accept="image/*"
            maxFiles={MAX_DROPPED}
            currentCount={images.length}
            onDrop={drop}
            className="rounded-md border transition-colors"
            draggingClassName={DRAGGING}
            data-testid="batch-drop-zone"
          >
            <ScrollArea className="h-64">
              <div className="grid grid-cols-3 gap-2 p-2">
                {images.map((image, index) => (
                  <ImageSquare
                    key={`${index}-${image}`}
                    src={previews[index] ?? ''}
                    alt={`${index + 1}`}
                    removeLabel={t('common.removeImage')}
                    hoverRemove
                    onRemove={() => state.removeImage(index)}
                    testId="batch-image"
                  >
                    <span className="absolute bottom-1 left-1 rounded bg-black/60 px-1.5 py-0.5 text-[10px] leading-none font-medium text-white tabular-nums">
                      {index + 1}
                    </span>
                  </ImageSquare>
                ))}
              </div>
            </ScrollArea>
          </DropZone>
        ) : (
          <ImageDropBox
            maxFiles={MAX_DROPPED}
            currentCount={0}
            onDrop={drop}
            onPick={() => void state.pickImages()}
            className={cn(DASHED_BOX, 'h-48 px-4 text-center')}
            draggingClassName={DRAGGING}
            data-testid="batch-drop-zone"
          >
            <PlusIcon className="size-6" />
            <span className="text-sm">{t('batchVideo.clickToAddImages')}</span>
          </ImageDropBox>
        )}
      </div>

      <div className="flex flex-col gap-2">
        <Label htmlFor={promptId}>{t('batchVideo.sharedPrompt')}</Label>
        <Textarea
          id={promptId}
          rows={3}
          value={prompt}
          placeholder={t('prompts.videoPromptPlaceholder')}
          onChange={(event) => state.setPrompt(event.target.value)}
          data-testid="batch-prompt"
        />
        <p className="text-xs text-muted-foreground">{t('batchVideo.sharedPromptDescription')}</p>
      </div>

      <SettingsGrid>
        <SeedField
          locked={settings.seedLocked}
          seed={settings.seed}
          onLockedChange={(locked) => state.setLockSeed(locked)}
          onSeedChange={(seed) => state.update({ seed })}
        />
        <CountField label={t('prompts.videosPerImage')} value={settings.batchSize} max={MAX_VIDEOS_PER_IMAGE} onChange={(batchSize) => state.update({ batchSize })} />
        <ConcurrentField value={settings.concurrent} max={MAX_CONCURRENT} onChange={(concurrent) => state.update({ concurrent })} />
      </SettingsGrid>
      <GenerateButton icon={<VideoIcon />} disabled={!ready} onClick={() => void state.generate()} data-testid="generate-batch-button">
        {t('prompts.generateVideos', { count })}
      </GenerateButton>
    </div>
  );
}
