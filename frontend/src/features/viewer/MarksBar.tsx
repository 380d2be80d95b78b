// A file's rating as five clickable stars and its flag as two toggles, with the keys in the hints.
import { Ban, Star, ThumbsUp } from 'lucide-react';
import { Button } from '@/components/ui';
import { cn } from '@/lib/utils';
import type { FileMarks, Flag, Rating } from './marks';

const STARS: readonly Rating[] = [1, 2, 3, 4, 5];

export interface MarksBarProps {
  marks: FileMarks;
  /** The file's name, so that the controls of several files say which one they mark. */
  name: string;
  onRate(rating: Rating): void;
  onFlag(flag: Flag): void;
  t: (key: string, values?: Record<string, unknown>) => string;
  /** Inside a control that takes the focus itself: the buttons stay out of the Tab order. */
  tabIndex?: number;
}

/** Clicking the star of the current rating clears it, as the 0 key does; clicking the set flag clears it. */
export function MarksBar({ marks, name, onRate, onFlag, t, tabIndex }: MarksBarProps) {
  return (
    <div className="flex items-center gap-3" data-testid="marks-bar">
      <div role="group" aria-label={t('viewer.ratingOf', { name, rating: marks.rating })} className="flex items-center" data-testid="marks-rating" data-rating={marks.rating}>
        {STARS.map((stars) => (
          <button
            key={stars}
            type="button"
            tabIndex={tabIndex}
            aria-pressed={stars <= marks.rating}
            aria-label={t('viewer.rate', { count: stars })}
            title={`${t('viewer.rate', { count: stars })} [${stars}]`}
            className="rounded p-0.5 text-warning outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
            onClick={() => onRate(stars === marks.rating ? 0 : stars)}
          >
            <Star className={cn('size-4', stars <= marks.rating ? 'fill-current' : 'text-muted-foreground')} aria-hidden />
          </button>
        ))}
      </div>
      <div className="flex items-center gap-1" data-testid="marks-flag" data-flag={marks.flag}>
        <Button
          size="icon-sm"
          variant={marks.flag === 'pick' ? 'default' : 'ghost'}
          tabIndex={tabIndex}
          aria-pressed={marks.flag === 'pick'}
          aria-label={t('viewer.pick')}
          title={`${t('viewer.pick')} [P]`}
          onClick={() => onFlag(marks.flag === 'pick' ? 'none' : 'pick')}
        >
          <ThumbsUp />
        </Button>
        <Button
          size="icon-sm"
          variant={marks.flag === 'reject' ? 'destructive' : 'ghost'}
          tabIndex={tabIndex}
          aria-pressed={marks.flag === 'reject'}
          aria-label={t('viewer.reject')}
          title={`${t('viewer.reject')} [X]`}
          onClick={() => onFlag(marks.flag === 'reject' ? 'none' : 'reject')}
        >
          <Ban />
        </Button>
        <span className="text-xs text-muted-foreground" data-testid="marks-flag-text">
          {t(`viewer.flags.${marks.flag}`)}
        </span>
      </div>
    </div>
  );
}
