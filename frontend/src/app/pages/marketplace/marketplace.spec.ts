import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { CloudAccountService } from '../../core/cloud-account.service';
import { openPage } from '../testing/page-harness';
import { routeAnswer } from './answer-routing';
import { MarketplacePage } from './marketplace';
import {
  Purchase,
  balanceFigures,
  barHeights,
  bountyActions,
  composeDescription,
  downloadText,
  featuredMatches,
  iconFileError,
  iconSizeError,
  marketplaceErrorText,
  ownership,
  publishError,
  readDetail,
  refundEligible,
  shownDescription,
  skillIdFrom,
  submitArgs,
  UNAVAILABLE_TEXT,
} from './marketplace-logic';

describe('marketplace rules', () => {
  it('"light" under Smart Home finds Home Assistant by its description and Smart Lights', () => {
    expect(featuredMatches('smarthome', 'light').map((l) => l.name)).toEqual(['Home Assistant', 'Smart Lights']);
    expect(featuredMatches('finance', '').length).toBe(0);
    expect(featuredMatches('', 'ROOMBA').map((l) => l.name)).toEqual(['Robot Vacuum']);
  });

  it('a featured listing installed without its prefix is installed; purchased counts either form', () => {
    const l = { listing_id: 'featured_smart_lights', price_cents: 0 };
    expect(ownership(l, new Set(['smart_lights']), new Set())).toBe('installed');
    expect(ownership(l, new Set(), new Set(['smart_lights']))).toBe('purchased');
    expect(ownership({ listing_id: 'x', price_cents: 999 }, new Set(), new Set())).toBe('paid');
  });

  it.each([
    [999, 1000 * 60 * 10, undefined, true],
    [0, 1000 * 60 * 10, undefined, false],
    [999, -1000, undefined, false],
    [999, 1000 * 60 * 10, 'refunded', false],
  ])('price %i, limit in %i ms, status %s: refund %s', (price, inMs, status, offered) => {
    const now = new Date('2026-01-01T12:00:00Z');
    const p: Purchase = { purchase_id: 'p', listing_id: 'l', skill_name: 's', price_cents: price, status, refund_eligible_until: new Date(now.getTime() + inMs).toISOString() };
    expect(refundEligible(p, now)).toBe(offered);
  });

  it.each([
    ['HTTP 503: upstream', UNAVAILABLE_TEXT],
    ['internal server error', UNAVAILABLE_TEXT],
    ['Gateway 504', UNAVAILABLE_TEXT],
    ['Not logged in', 'Not logged in'],
    ['HTTP 404', 'HTTP 404'],
  ])('error %j reads %j', (text, shown) => expect(marketplaceErrorText(text)).toBe(shown));

  it.each([
    [7200, '7.2k'],
    [1000, '1.0k'],
    [999, '999'],
  ])('%i downloads read %s', (n, text) => expect(downloadText(n)).toBe(text));
});

describe('answer routing', () => {
  it('ignores answers to calls it did not record', () => {
    expect(routeAnswer(undefined, { error: 'HTTP 500' })).toEqual([]);
    expect(routeAnswer(undefined, { result: { installed: true } })).toEqual([]);
  });

  it('routes buying, installing, refunds and errors', () => {
    expect(routeAnswer({ tag: 'purchase' }, { result: { checkout_url: 'https://pay.test/c' } })).toEqual([
      { kind: 'clear', busy: 'buying' },
      { kind: 'open', url: 'https://pay.test/c' },
      { kind: 'success', text: 'Redirecting to payment...', ms: 5_000 },
    ]);
    expect(routeAnswer({ tag: 'purchase' }, { result: { status: 'purchased' } })).toContainEqual({ kind: 'success', text: 'Skill acquired! Click Install to add it.', ms: 5_000 });
    expect(routeAnswer({ tag: 'refund' }, { result: { refund_id: 'r', amount_cents: 1250 } })).toContainEqual({ kind: 'success', text: 'Refund of $12.50 processed.', ms: 5_000 });
    expect(routeAnswer({ tag: 'refund' }, { error: 'Error: HTTP 502 Bad Gateway' })).toEqual([{ kind: 'error', text: UNAVAILABLE_TEXT }]);
  });

  it('routes publishing and request answers', () => {
    const queued = routeAnswer({ tag: 'submit_skill' }, { result: { submission_id: 's1', status: 'pending_review', violations: [] } });
    expect(queued).toContainEqual({ kind: 'closeForm', form: 'publish' });
    expect(queued).toContainEqual({ kind: 'reload', what: 'submissions' });
    expect(routeAnswer({ tag: 'submit_skill' }, { result: { submission_id: 's1', status: 'rejected' } })).toContainEqual({ kind: 'error', text: 'Skill failed security scan.' });
    expect(routeAnswer({ tag: 'submission_messages', subject: 's1' }, { result: { messages: [] } })[0]).toEqual({ kind: 'data', key: 'thread', value: [], subject: 's1' });
    expect(routeAnswer({ tag: 'bounty_fund' }, { result: { bounty_id: 'b', checkout_url: 'https://pay.test/b' } })).toContainEqual({ kind: 'open', url: 'https://pay.test/b', viaRpc: true });
    expect(routeAnswer({ tag: 'bounty_claim' }, { result: { error: 'Already claimed' } })).toEqual([{ kind: 'clear', busy: 'action' }, { kind: 'error', text: 'Already claimed' }]);
    expect(routeAnswer({ tag: 'bounty_claim' }, { result: { status: 'claimed' } })).toContainEqual({ kind: 'data', key: 'bountyStatus', value: 'claimed' });
    expect(routeAnswer({ tag: 'dev_profile' }, { result: { display_name: 'x' } })).toEqual([{ kind: 'clear', busy: 'profileLoading' }]);
  });
});

describe('publishing rules', () => {
  const form = { name: 'My Cool Skill!! v2', description: 'd', category: 'writing', version: '1.0.0', price: 9.99 as number | string | null, tags: ' a, ,b ', iconImage: '', sourceCode: 'code', sourceName: 'x.js', skillJson: {} };

  it('makes the skill id, the cents and the tags', () => {
    expect(skillIdFrom('  My Cool Skill!! v2  ')).toBe('my_cool_skill_v2');
    expect(skillIdFrom('!!!')).toBe('skill');
    expect(skillIdFrom('x'.repeat(80)).length).toBe(50);
    const args = submitArgs(form);
    expect(args).toMatchObject({ skill_id: 'my_cool_skill_v2', price_cents: 999, tags: ['a', 'b'], icon: 'package' });
    expect('icon_image' in args).toBe(false);
    expect(submitArgs({ ...form, price: 0 })['price_cents']).toBe(0);
  });

  it.each([
    [{ name: ' ' }, 'Skill name is required.'],
    [{ category: '' }, 'Category is required.'],
    [{ price: '' }, 'Price is required. Enter 0 for free.'],
    [{ price: 5 }, 'Paid skills must be priced at $9.99 or more. Set price to 0 to offer for free.'],
    [{ tags: ' , ' }, 'At least one tag is required.'],
    [{ sourceCode: '' }, 'Source code file is required.'],
    [{}, null],
  ])('%j → %j', (over, refusal) => expect(publishError({ ...form, ...over })).toBe(refusal));

  it('checks icons by type and size first, then by pixels', () => {
    expect(iconFileError('image/gif', 10)).toBe('Icon must be a PNG or JPEG image.');
    expect(iconFileError('image/png', 600 * 1024)).toBe('Icon file must be under 512 KB.');
    expect(iconSizeError(128, 127)).toBe('Icon must be exactly 128 x 128 pixels (yours is 128 x 127).');
    expect(iconSizeError(128, 128)).toBeNull();
  });
});

describe('earnings figures', () => {
  it('shows zero without statistics or a balance; the statistics win over the balance', () => {
    expect(balanceFigures({}, null)).toEqual({ ready: 0, escrow: 0, paid: 0 });
    expect(balanceFigures({ pending_payout_cents: 5 }, { available_cents: 700, escrow_cents: 9 })).toEqual({ ready: 700, escrow: 5, paid: 0 });
  });
  it('scales bars to the largest month', () => {
    expect(barHeights([{ revenue_cents: 500 }, { revenue_cents: 1000 }, {}])).toEqual([50, 100, 0]);
    expect(barHeights([{ revenue_cents: 0 }])).toEqual([0]);
  });
});

describe('request rules', () => {
  it('writes detail lines and reads them back', () => {
    const text = composeDescription('Read my scans', { skills: 'OCR, PDF', level: 'expert', timeline: '' });
    expect(text).toBe('Read my scans\n\n[skills_needed: OCR, PDF]\n[experience_level: expert]');
    expect(readDetail(text, 'skills')).toBe('OCR, PDF');
    expect(readDetail(text, 'level')).toBe('expert');
    expect(readDetail(text, 'timeline')).toBe('');
    expect(shownDescription(text)).toBe('Read my scans');
  });

  it.each([
    ['open', 'poster', ['bounty_cancel']],
    ['claimed', 'poster', ['bounty_cancel']],
    ['submitted', 'poster', ['bounty_approve', 'bounty_reject', 'bounty_dispute']],
    ['approved', 'poster', []],
    ['open', 'other', ['bounty_claim']],
    ['claimed', 'developer', ['bounty_submit']],
    ['rejected', 'developer', ['bounty_submit']],
    ['rejected', 'other', []],
    ['submitted', 'developer', []],
  ])('%s as %s', (status, role, actions) => expect(bountyActions(status, role === 'poster', role === 'developer')).toEqual(actions));
});

// ---- the page against the fake shell ----

function hubShell(): FakeShell {
  return new FakeShell()
    .answer('marketplace_search', { listings: [{ listing_id: 'hub_lights', name: 'Smart Lights', author_name: 'Hub', price_cents: 0, category: 'smarthome' }], total: 1, page: 1 })
    .answer('marketplace_get_installed', { plugins: [{ id: 'home_assistant' }] })
    .answer('marketplace_purchased', { purchases: [] })
    .answer('marketplace_listing_detail', { listing: {} })
    .answer('marketplace_reviews', { reviews: [] })
    .answer('bounty_list', { bounties: [] });
}

async function mount(shell: FakeShell, url = '/kelo-marketplace') {
  const routes = [
    { path: 'kelo-marketplace', component: MarketplacePage },
    { path: 'kelo-marketplace/requests', component: MarketplacePage, data: { section: 'request-skill' } },
    { path: 'kelo-marketplace/purchases', component: MarketplacePage, data: { section: 'my-purchases' } },
    { path: 'kelo-marketplace/earnings', component: MarketplacePage, data: { section: 'earnings' } },
  ];
  const page = await openPage(url, routes, shell);
  shell.emit('backend_ready');
  await page.render();
  const comp = () => page.harness.routeDebugElement!.componentInstance as MarketplacePage;
  return { ...page, comp };
}

describe('marketplace page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('shows the featured match at once, then the merged list; the hub replaces a same-named one', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const shell = hubShell().answer('marketplace_search', () => new Promise((r) => (answer = r)));
    const { comp, render, el } = await mount(shell);
    comp().category.set('smarthome');
    comp().searchQuery.set('light');
    void comp().search();
    await render();
    expect([...el().querySelectorAll('.card-name')].map((e) => e.textContent)).toEqual(['Home Assistant', 'Smart Lights']);
    expect(el().querySelector('[data-id="featured_home_assistant"] .card-action-installed')!.textContent).toContain('Installed');
    answer({ listings: [{ listing_id: 'hub_lights', name: 'Smart Lights', price_cents: 0 }] });
    await render();
    expect(comp().listings().map((l) => l.listing_id)).toEqual(['hub_lights', 'featured_home_assistant']);
    expect(shell.callsOf('marketplace_search').at(-1)).toEqual({ query: 'light', category: 'smarthome', sort: 'popular', page: 1 });
  });

  it('an error answer to another page\'s call changes nothing', async () => {
    const { comp, render, el } = await mount(hubShell());
    const before = comp().listings();
    TestBed.inject(BridgeService).sendRpc('unknown_cmd_of_another_page');
    await render();
    expect(el().querySelector('.error-banner .banner')).toBeNull();
    expect(comp().listings()).toBe(before);
  });

  it('buys by each path: featured free, other free, and paid through the checkout and its deep link', async () => {
    const shell = hubShell()
      .answer('install_featured_skill', { installed: true, skill_id: 'tesla_control' })
      .answer('marketplace_purchase', { installed: true, name: 'Free One' })
      .answer('marketplace_checkout', { checkout_url: 'https://pay.test/c1' })
      .answer('open_external', null);
    const { comp, render, el } = await mount(shell);
    await comp().buy({ ...comp().listings()[0], listing_id: 'featured_tesla_control', price_cents: 0 });
    await render();
    expect(shell.callsOf('install_featured_skill')).toEqual([{ skill_id: 'tesla_control' }]);
    expect(el().querySelector('.success-banner')!.textContent).toContain('Installed: tesla_control');

    await comp().buy({ ...comp().listings()[0], listing_id: 'free1', price_cents: 0 });
    expect(shell.callsOf('marketplace_purchase')).toEqual([{ skill_id: 'free1', listing_id: 'free1', price_cents: 0 }]);

    await comp().buy({ ...comp().listings()[0], listing_id: 'paid1', price_cents: 1999 });
    await render();
    expect(shell.callsOf('marketplace_checkout')).toEqual([{ listing_id: 'paid1', skill_id: 'paid1' }]);
    expect(shell.callsOf('open_external')).toEqual([{ url: 'https://pay.test/c1' }]);
    expect(el().querySelector('.success-banner')!.textContent).toContain('Redirecting to payment...');
    expect(comp().buyingId()).toBeNull();

    const reloads = shell.callsOf('marketplace_purchased').length;
    shell.emit('kelo_protocol', { action: 'checkout/success', params: {} });
    await render();
    expect(el().querySelector('.success-banner')!.textContent).toContain('Payment complete! Skill purchased.');
    expect(shell.callsOf('marketplace_purchased').length).toBe(reloads + 1);
  });

  it('says when the store is offline, shows an author only when there is one and the detail\'s own category', async () => {
    const listed = [
      { listing_id: 'json-transformer', name: 'JSON Transformer', author_name: '', category: 'developer', price_cents: 0, tier_label: 'Curated' },
      { listing_id: 'by-ada', name: 'By Ada', author_name: 'Ada', category: '', price_cents: 0 },
    ];
    let offline = true;
    const shell = hubShell().answer('marketplace_search', () => ({ listings: listed, total: 2, page: 1, ...(offline ? { offline: true } : {}) }));
    const { comp, render, el } = await mount(shell);
    expect(el().querySelector('.store-offline')!.textContent).toContain('cannot be reached');
    const card = (id: string) => el().querySelector(`.skill-card[data-id="${id}"]`)!.textContent!;
    expect(card('json-transformer')).not.toMatch(/\bby\b/);
    expect(card('by-ada')).toContain('by Ada');
    expect(el().querySelector('.skill-card[data-id="json-transformer"] .tier')!.textContent).toContain('Curated');

    // The detail's Category fact and its whole text.
    const detail = async (i: number) => {
      void comp().openDetail(comp().listings()[i]);
      await render();
      const view = el().querySelector('.detail-view')!;
      const dt = [...view.querySelectorAll('dt')].find((d) => d.textContent === 'Category');
      const shown = { category: dt ? dt.nextElementSibling!.textContent : null, text: view.textContent! };
      comp().closeDetail();
      await render();
      return shown;
    };
    const own = await detail(0);
    expect(own.category).toBe('Developer');
    expect(own.text).not.toMatch(/\bby\b/);
    const none = await detail(1);
    expect(none.category).toBeNull();
    expect(none.text).not.toContain('All Categories');

    offline = false;
    await comp().search();
    await render();
    expect(el().querySelector('.store-offline')).toBeNull();
  });

  it('a failed Get takes its progress line away and says why', async () => {
    const shell = hubShell().answer('marketplace_purchase', () => {
      throw "Could not get 'hub_lights': the skill store cannot be reached. Check the internet connection and try again.";
    });
    const { comp, render, el } = await mount(shell);
    shell.emit('clawhub_install_progress', { slug: 'hub_lights', step: 'downloading', message: 'Checking API signals...' });
    await render();
    expect(el().querySelector('[data-id="hub_lights"] .progress')!.textContent).toContain('Checking API signals...');
    await comp().buy(comp().listings().find((l) => l.listing_id === 'hub_lights')!);
    await render();
    expect(el().querySelector('[data-id="hub_lights"] .progress')).toBeNull();
    expect(el().querySelector('.error-banner')!.textContent).toContain('the skill store cannot be reached');
  });

  it('a failed checkout shows the mapped text and frees the button', async () => {
    const shell = hubShell().answer('marketplace_checkout', () => {
      throw 'HTTP 500: boom';
    });
    const { comp, render, el } = await mount(shell);
    await comp().buy({ ...comp().listings()[0], listing_id: 'paid1', price_cents: 1999 });
    await render();
    expect(el().querySelector('.error-banner')!.textContent).toContain(UNAVAILABLE_TEXT);
    expect(comp().buyingId()).toBeNull();
  });

  it('/requests opens the Requests tab with the open requests; /purchases lands on My Library', async () => {
    const shell = hubShell().answer('bounty_list', { bounties: [{ bounty_id: 'b1', title: 'OCR', description: 'Scan\n\n[skills_needed: OCR, PDF]', reward_cents: 5000, status: 'open' }] });
    const { el, harness, render } = await mount(shell, '/kelo-marketplace/requests');
    expect(shell.callsOf('bounty_list')).toEqual([{ status: 'open' }]);
    expect(el().querySelector('.request-text')!.textContent).toBe('Scan');
    expect([...el().querySelectorAll('.request-card .chip')].map((c) => c.textContent)).toEqual(['OCR', 'PDF']);
    await harness.navigateByUrl('/kelo-marketplace/purchases');
    await render();
    expect(el().querySelector('.page-title')!.textContent).toBe('My Library');
  });

  it('posts a request with its details and refuses one without a budget', async () => {
    const shell = hubShell().answer('bounty_fund', { bounty_id: 'b9' });
    const { comp, render, el } = await mount(shell, '/kelo-marketplace/requests');
    comp().request.title.set('Scans');
    comp().request.description.set('Read my scans');
    comp().postRequest();
    await render();
    expect(el().querySelector('.error-banner')!.textContent).toContain('Title, description, and budget are required.');
    comp().request.budget.set(12.5);
    comp().request.skills.set('OCR, PDF');
    comp().postRequest();
    await render();
    expect(shell.callsOf('bounty_fund')).toEqual([{ title: 'Scans', description: 'Read my scans\n\n[skills_needed: OCR, PDF]', reward_cents: 1250 }]);
    expect(el().querySelector('.success-banner')!.textContent).toContain('Bounty created!');
  });

  it('refuses a 600 KB icon before decoding it and a 128 x 127 one after', async () => {
    const { comp, render, el } = await mount(hubShell());
    const measure = vi.fn(() => Promise.resolve({ width: 128, height: 127 }));
    await comp().chooseIcon(new File([new Uint8Array(600 * 1024)], 'i.png', { type: 'image/png' }), measure);
    expect(measure).not.toHaveBeenCalled();
    await render();
    expect(el().querySelector('.error-banner')!.textContent).toContain('Icon file must be under 512 KB.');
    await comp().chooseIcon(new File([new Uint8Array(10)], 'i.png', { type: 'image/png' }), measure);
    await render();
    expect(el().querySelector('.error-banner')!.textContent).toContain('(yours is 128 x 127)');
    expect(comp().form.iconImage()).toBe('');
  });

  it('earnings with nothing to show read $0.00, 0 and 0.0', async () => {
    const shell = hubShell();
    const { el } = await mount(shell, '/kelo-marketplace/earnings');
    expect(el().querySelector('.stat-ready')!.textContent).toBe('$0.00');
    expect(el().querySelector('.stat-revenue')!.textContent).toBe('$0.00');
    expect(el().querySelector('.stat-downloads')!.textContent).toBe('0');
    expect(el().querySelector('.stat-rating')!.textContent).toBe('0.0');
    expect(shell.callsOf('dev_sales_history')).toEqual([{ limit: 50 }]);
  });

  it('a thread opened a second time is not loaded again; after a reply it is', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const shell = hubShell().answer('dev_submission_messages', { messages: [{ sender: 'admin', body: 'Fix line 3' }] }).answer('dev_send_submission_message', {});
    const { comp, render } = await mount(shell);
    comp().toggleThread('s1');
    await render();
    comp().toggleThread('s1');
    comp().toggleThread('s1');
    await render();
    expect(shell.callsOf('dev_submission_messages').length).toBe(1);
    expect(comp().threads()['s1'].length).toBe(1);
    comp().setReply('s1', '  done  ');
    comp().sendReply('s1');
    await render();
    expect(shell.callsOf('dev_send_submission_message')).toEqual([{ submission_id: 's1', message: 'done' }]);
    vi.advanceTimersByTime(400);
    await render();
    expect(shell.callsOf('dev_submission_messages').length).toBe(2);
  });

  it('a refund is asked for with its price and name, and sent only after the yes', async () => {
    const until = new Date(Date.now() + 10 * 60_000).toISOString();
    const shell = hubShell()
      .answer('marketplace_purchased', { purchases: [{ purchase_id: 'p1', listing_id: 'l1', skill_name: 'Sorter', price_cents: 1999, refund_eligible_until: until, installed: true }] })
      .answer('request_refund', { refund_id: 'r1', amount_cents: 1999 });
    const { el, click, render } = await mount(shell, '/kelo-marketplace/purchases');
    await click('.refund');
    const doc = el().ownerDocument;
    expect(doc.querySelector('app-confirm-dialog')!.textContent).toContain('Request a refund of $19.99 for "Sorter"?');
    expect(shell.callsOf('request_refund')).toEqual([]);
    (doc.querySelector('.btn-danger') as HTMLButtonElement).click();
    await render();
    expect(shell.callsOf('request_refund')).toEqual([{ purchase_id: 'p1', reason: 'User requested refund' }]);
    expect(el().querySelector('.success-banner')!.textContent).toContain('Refund of $19.99 processed.');
  });

  it('Uninstall asks first: Cancel keeps the skill, the yes uninstalls it', async () => {
    const shell = hubShell()
      .answer('marketplace_purchased', { purchases: [{ purchase_id: 'p1', listing_id: 'l1', skill_name: 'Sorter', price_cents: 0, installed: true }] })
      .answer('marketplace_uninstall', { uninstalled: true, skill_id: 'l1' });
    const { el, click, render } = await mount(shell, '/kelo-marketplace/purchases');
    const doc = el().ownerDocument;
    expect(el().querySelector('.installed-mark')!.textContent).toBe('Installed');
    expect(el().querySelector('.uninstall')!.textContent!.trim()).toBe('Uninstall');
    // My Skills says it lists what came from the marketplace, and where the built-in skills are.
    const scope = el().querySelector('.library-scope')!;
    expect(scope.textContent).toContain('from the marketplace');
    expect(scope.querySelector('a')!.getAttribute('href')).toBe('/kelo-skills');
    await click('.uninstall');
    expect(doc.querySelector('app-confirm-dialog')!.textContent).toContain('Uninstall "Sorter"? Kelo stops using it until you install it again.');
    (doc.querySelector('.btn-secondary') as HTMLButtonElement).click();
    await render();
    expect(doc.querySelector('app-confirm-dialog')).toBeNull();
    expect(shell.callsOf('marketplace_uninstall')).toEqual([]);
    await click('.uninstall');
    (doc.querySelector('.btn-danger') as HTMLButtonElement).click();
    await render();
    expect(shell.callsOf('marketplace_uninstall')).toEqual([{ skill_id: 'l1' }]);
  });

  it('the poster sees Cancel & Refund on an open request and no Claim', async () => {
    const shell = hubShell().answer('bounty_list', { bounties: [{ bounty_id: 'b1', title: 'T', description: 'D', poster_id: 'u1', status: 'open', reward_cents: 100 }] });
    const { comp, render, el } = await mount(shell, '/kelo-marketplace/requests');
    TestBed.inject(CloudAccountService).account.set({ user_id: 'u1' });
    comp().openBounty(comp().requests()[0]);
    await render();
    const doc = el().ownerDocument;
    expect(doc.querySelector('.act-cancel')).not.toBeNull();
    expect(doc.querySelector('.act-claim')).toBeNull();
    await flush();
  });
});
