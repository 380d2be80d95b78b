import { describe, expect, it } from 'vitest';
import { mediaHandoff, SourceTracker } from './handoff';

describe('SourceTracker', () => {
  type Step = ['hand', string] | ['preview', string | null] | ['delete', string[], string | null, boolean];
  it.each<{ what: string; steps: Step[] }>([
    {
      what: 'deleting the handed-over image clears the source',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['delete', ['x', 'a'], 'data:a', true]],
    },
    {
      what: 'only once',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['delete', ['a'], 'data:a', true], ['delete', ['a'], 'data:a', false]],
    },
    {
      what: 'other deletions leave it',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['delete', ['b'], 'data:a', false]],
    },
    {
      what: 'no source shown (another tab) leaves it',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['delete', ['a'], null, false]],
    },
    {
      what: 'a source chosen elsewhere since then leaves it',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['preview', 'data:other'], ['delete', ['a'], 'data:other', false]],
    },
    {
      what: 'the preview disappearing with a tab switch does not forget it',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['preview', null], ['preview', 'data:a'], ['delete', ['a'], 'data:a', true]],
    },
    {
      what: 'a second hand-over replaces the first',
      steps: [['hand', 'a'], ['preview', 'data:a'], ['hand', 'b'], ['preview', 'data:b'], ['delete', ['a'], 'data:b', false], ['delete', ['b'], 'data:b', true]],
    },
    {
      what: 'nothing handed over, nothing cleared',
      steps: [['preview', 'data:a'], ['delete', ['a'], 'data:a', false]],
    },
  ])('$what', ({ steps }) => {
    const tracker = new SourceTracker();
    for (const step of steps) {
      if (step[0] === 'hand') tracker.handedOver(step[1]);
      else if (step[0] === 'preview') tracker.observePreview(step[1]);
      else expect(tracker.deleted(step[1], step[2])).toBe(step[3]);
    }
  });
});

describe('mediaHandoff', () => {
  it('delivers to every subscriber until it unsubscribes, past a failing one', () => {
    const seen: string[] = [];
    const stopA = mediaHandoff.onImageSelected((id) => seen.push(`a:${id}`));
    const stopBad = mediaHandoff.onImageSelected(() => {
      throw new Error('boom');
    });
    const stopC = mediaHandoff.onSourceCleared(() => seen.push('cleared'));
    const original = console.error;
    console.error = () => undefined;
    try {
      mediaHandoff.emitImageSelected('1');
      mediaHandoff.emitSourceCleared();
      stopA();
      stopC();
      mediaHandoff.emitImageSelected('2');
      mediaHandoff.emitSourceCleared();
    } finally {
      console.error = original;
      stopBad();
    }
    expect(seen).toEqual(['a:1', 'cleared']);
  });
});
