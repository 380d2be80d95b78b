import { AlertTriangle } from 'lucide-react';
import { useContext, useEffect } from 'react';
import { MainScreenContext } from '@/app/mainScreen';
import { Button } from '@/components/ui';
import { useLanguage } from '@/lib/i18n';
import { useStore } from '@/lib/store';
import type { InterruptedJobs } from './historyState';
import { interruptedJobs } from './instances';
import { interruptedText, kindKey, shortPrompt } from './jobTexts';

/**
 * The newest job that was running when the program ended, read once at start: how far it got,
 * and Resume or Discard. Nothing resumes unless the user says so. Shows nothing without one, and
 * nothing when the journal is off.
 */
export function InterruptedBanner({ jobs = interruptedJobs }: { jobs?: InterruptedJobs }) {
  const { t, effectiveLanguage } = useLanguage();
  const state = useStore(jobs.store);
  const screen = useContext(MainScreenContext);

  useEffect(() => {
    jobs.navigate = screen?.switchTab;
  }, [jobs, screen]);
  useEffect(() => {
    void jobs.load();
  }, [jobs]);

  const job = state.jobs[0];
  if (!job) return null;
  const more = state.jobs.length - 1;
  const prompt = shortPrompt(job.first_prompt);
  return (
    <div
      role="region"
      aria-label={t('history.banner.label')}
      data-testid="interrupted-banner"
      data-job-id={job.id}
      className="flex flex-none flex-wrap items-center gap-x-3 gap-y-1 border-b bg-warning/15 px-4 py-2 text-sm"
    >
      <AlertTriangle className="size-4 flex-none text-warning" aria-hidden />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="font-medium" data-testid="interrupted-progress">
          {interruptedText(job, t, effectiveLanguage)}
        </span>
        <span className="truncate text-xs" title={job.first_prompt || undefined} data-testid="interrupted-about">
          {t(kindKey(job.type))}
          {prompt && ` · ${prompt}`}
        </span>
      </div>
      {more > 0 && screen && (
        <Button variant="link" size="sm" className="h-8 px-1" data-testid="interrupted-more" onClick={() => screen.switchTab('history')}>
          {t('history.banner.more', { count: more })}
        </Button>
      )}
      <Button size="sm" disabled={state.acting} data-testid="interrupted-resume" onClick={() => void jobs.resume(job)}>
        {t('history.banner.resume')}
      </Button>
      <Button size="sm" variant="outline" disabled={state.acting} data-testid="interrupted-discard" onClick={() => void jobs.discard(job)}>
        {t('history.banner.discard')}
      </Button>
    </div>
  );
}
